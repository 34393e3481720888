// The card state of one session and of the whole Live Activity card, its
// urgency and the alert of a card start. Pure functions of their inputs.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/phone/card.h"

namespace pellora::daemon {

namespace {

// Events this soon after the last answer are the tail of the turn that
// just ended.
constexpr base::Duration kAnswerTail = base::seconds(15);
// A recent event keeps a session working this long.
constexpr base::Duration kWorkingWindow = base::seconds(600);
// Rows beyond this number are left off the card and only counted in `more`.
constexpr std::size_t kCardRows = 8;

// The sort key for rows, lowest first. Anything other than blocked or working ranks with idle.
int rankOf(const std::string& state) {
  if (state == "blocked") return 0;
  if (state == "working") return 1;
  return 2;
}

// Works on the first code point, not the first byte, and rebuilds the string because the
// upper-case form may take a different number of bytes. The rest is kept unchanged.
std::string upperFirst(const std::string& s) {
  if (s.empty()) return s;
  auto first = base::DecodeRune(s);
  std::string out;
  base::EncodeRune(out, base::ToUpperRune(first.rune));
  out += s.substr(static_cast<std::size_t>(first.size));
  return out;
}

}  // namespace

// First decides whether the last event still counts as work, then applies the states in order of
// precedence. Only the working state that rests on a recent event carries an end time; blocked and
// subagent work last until the session's data changes.
std::pair<std::string, base::Time> sessionCardStateUntil(const registry::Session& s, base::Time now) {
  base::Time last = s.Activity.last_event_at;
  bool fresh = !last.IsZero();
  // An event counts only if it is strictly later than the answer plus its tail, the turn's end and
  // the stop, as far as these are set. With an answer 30 s ago, an event 20 s ago is stale and one
  // 10 s ago is fresh.
  if (fresh && s.LastAnswer && !last.After(s.LastAnswer->ts.Add(kAnswerTail))) fresh = false;
  if (fresh && !s.Activity.turn_ended_at.IsZero() && !last.After(s.Activity.turn_ended_at)) fresh = false;
  if (fresh && !s.StoppedAt.IsZero() && !last.After(s.StoppedAt)) fresh = false;
  if (!s.Waiting.kind.empty()) return {"blocked", {}};
  if (!s.Subagents.empty()) return {"working", {}};
  base::Time until = last.Add(kWorkingWindow);
  // The end is exclusive: an event exactly 600 s old gives idle, so a pass run at `until` itself
  // already sees the new state.
  if (fresh && now.Before(until)) return {"working", until};
  return {"idle", {}};
}

std::string sessionCardState(const registry::Session& s, base::Time now) { return sessionCardStateUntil(s, now).first; }

base::Time earliest(base::Time a, base::Time b) {
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  return b.Before(a) ? b : a;
}

// Counts the briefings, builds a row for each session worth showing, then sorts and cuts the rows.
// The returned moment tells the caller when the card would change with no new event.
std::pair<protocol::CardState, base::Time> computeCardState(const std::vector<registry::Session>& sessions,
                                                            const std::vector<protocol::BacklogItem>& items,
                                                            base::Time now) {
  protocol::CardState card;
  std::map<std::string, int> owedBy;
  for (const auto& item : items) {
    if (item.digested) continue;
    // The total includes briefings whose session gets no row, so it can exceed the sum of the
    // rows' `owed`.
    ++card.owed;
    ++owedBy[item.session_id];
  }
  struct row {
    protocol::CardRow r;
    base::Time active;
  };
  std::vector<row> rows;
  base::Time next;
  for (const auto& s : sessions) {
    // A row needs an id and something to show as its name; nested sessions are left out, and their
    // end times do not affect `next` either.
    if (s.Nested || s.SessionID.empty() || (s.Identity.name.empty() && s.Project.empty())) continue;
    auto [state, until] = sessionCardStateUntil(s, now);
    // Taken before the cut to eight rows, so a working session that ends up only in `more` still
    // sets the next moment.
    next = earliest(next, until);
    int owed = owedBy.contains(s.SessionID) ? owedBy[s.SessionID] : 0;
    if (state == "idle" && owed == 0) continue;
    row r;
    r.r.session_id = s.SessionID;
    r.r.project = s.Project;
    r.r.name = s.Identity.name.empty() ? s.Project : s.Identity.name;
    r.r.colour = s.Identity.colour;
    r.r.shape_id = s.Identity.shape_id;
    r.r.state = state;
    r.r.owed = owed;
    r.active = s.Activity.last_event_at.After(s.LastSeen) ? s.Activity.last_event_at : s.LastSeen;
    rows.push_back(std::move(r));
  }
  // State comes first, then the latest activity. The id breaks ties, so equal times give the same
  // order whatever the order of the input.
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    int ra = rankOf(a.r.state), rb = rankOf(b.r.state);
    if (ra != rb) return ra < rb;
    if (a.active != b.active) return a.active > b.active;
    return a.r.session_id < b.r.session_id;
  });
  card.updated_at = now.Unix();
  for (std::size_t i = 0; i < rows.size() && i < kCardRows; ++i) card.rows.push_back(rows[i].r);
  // The size check comes before the subtraction because the sizes are unsigned: five rows would
  // wrap round instead of giving 0. Ten rows give 2.
  card.more = rows.size() > kCardRows ? static_cast<int>(rows.size() - kCardRows) : 0;
  return {std::move(card), next};
}

// Compares totals and blocked ids only. A first card, a drop in briefings or a session that is no
// longer blocked returns false.
bool cardUrgent(const protocol::CardState* previous, const protocol::CardState& next) {
  if (previous == nullptr) return false;
  if (previous->owed < next.owed) return true;
  std::set<std::string> wasBlocked;
  for (const auto& r : previous->rows)
    if (r.state == "blocked") wasBlocked.insert(r.session_id);
  return std::any_of(next.rows.begin(), next.rows.end(),
                     [&](const protocol::CardRow& r) { return r.state == "blocked" && !wasBlocked.contains(r.session_id); });
}

// Counts the rows on the card, so sessions counted only in `more` are not mentioned, while the
// waiting number is the full total. Zero counts leave no phrase, and an empty card gives an empty
// body.
std::pair<std::string, std::string> cardAlert(const protocol::CardState& state) {
  std::vector<const protocol::CardRow*> blocked;
  int working = 0, idle = 0;
  for (const auto& r : state.rows) {
    if (r.state == "blocked") {
      blocked.push_back(&r);
    } else if (r.state == "working") {
      ++working;
    } else {
      ++idle;
    }
  }
  std::vector<std::string> phrases;
  if (blocked.size() == 1) phrases.push_back(upperFirst(blocked[0]->name) + " needs you");
  if (blocked.size() >= 2) phrases.push_back(base::Sprintf("%d projects need you", blocked.size()));
  if (working > 0) phrases.push_back(base::Sprintf("%d working", working));
  if (idle > 0) phrases.push_back(base::Sprintf("%d idle", idle));
  if (state.owed > 0) phrases.push_back(base::Sprintf("%d waiting", state.owed));
  return {"Pellora", base::Join(phrases, ", ")};
}

}  // namespace pellora::daemon
