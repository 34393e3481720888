// Mutes: a muted session's finished turns are kept quietly in the backlog,
// flagged muted, instead of being spoken. A plain mute still lets through a
// briefing that needs the user and every briefing while the session waits
// on him; a mute of everything silences those too. Mutes live in
// mutes.json, follow a session when it is restarted or continued, end by
// themselves at their end time, and show in the session views and on the
// card.
#include <algorithm>

#include "backlog/store.h"
#include "base/atomic_write.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/attention.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "harness/harness.h"
#include "json/record.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// A mute gains an id each time its session is started again; this bounds that list.
constexpr std::size_t kMaxMuteIDs = 8;
constexpr std::size_t kViaCut = 80;
// Not a session that can be muted: muteOf finds no mute for this id and muteSession refuses it.
constexpr std::string_view kPersona = "pellora";

std::string id8(const std::string& id) { return id.substr(0, 8); }
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string spokenName(const registry::Session& s) { return s.Identity.name.empty() ? s.Project : s.Identity.name; }

// Drops ids from the front, so with nine ids the first one goes. New ids are appended, so call
// this after the append and the newest id survives.
void keepLastIDs(std::vector<std::string>& ids) {
  if (ids.size() > kMaxMuteIDs) ids.erase(ids.begin(), ids.end() - kMaxMuteIDs);
}

// Calendar day of `t` on its own clock, and of the day after.
std::tuple<int, int, int> dayOf(const base::Time& t) { return {t.Year(), t.Month(), t.Day()}; }
// `t` must already be on now's offset, because dayOf reads each time on its own clock. Adding 24
// hours and comparing days makes any time on the next calendar day count, even one only two hours
// away at 11 pm.
bool isTomorrow(const base::Time& t, const base::Time& now) {
  return sameDay(t, now.Add(base::hours(24)).In(now.OffsetSeconds()));
}

std::string clockOf(const base::Time& t) { return t.Format("3:04 pm"); }

}  // namespace

// ----- records and phrases

bool muteRecord::covers(const std::string& id) const {
  return std::find(SessionIDs.begin(), SessionIDs.end(), id) != SessionIDs.end();
}

// The keys must match those from_json reads, or a mute would lose that field over a restart.
void to_json(json::Value& j, const muteRecord& v) {
  json::Writer w(j);
  w.Always("project", v.Project);
  w.Always("name", v.Name);
  w.OmitEmpty("ordinal", v.Ordinal);
  w.Always("session_ids", v.SessionIDs);
  w.OmitEmpty("until", v.Until);
  w.OmitEmpty("everything", v.Everything);
  w.Always("since", v.Since);
  w.OmitEmpty("via", v.Via);
}

void from_json(json::Reader& r, muteRecord& v) {
  r.Read("project", v.Project);
  r.Read("name", v.Name);
  r.Read("ordinal", v.Ordinal);
  r.Read("session_ids", v.SessionIDs);
  r.Read("until", v.Until);
  r.Read("everything", v.Everything);
  r.Read("since", v.Since);
  r.Read("via", v.Via);
}

// Works out 8:00 on now's own day and moves on 24 hours unless that is still ahead. At 10:15 the
// sum is 8h minus 10h15, which lands on 8:00 today and so becomes 8:00 tomorrow. At exactly 8:00
// it also gives tomorrow, so the mute never ends at the moment it is set.
base::Time nextMorning(const base::Time& now) {
  base::Duration sinceMidnight = base::hours(now.Hour()) + base::minutes(now.Minute()) + base::seconds(now.Second()) +
                                 base::nanoseconds(now.Nanosecond());
  base::Time morning = now.Add(base::hours(8) - sinceMidnight);
  if (!morning.After(now)) morning = morning.Add(base::hours(24));
  return morning;
}

// Any choice but "hour" and "morning", the empty one included, gives the zero time, which stands
// for a mute with no end.
base::Time muteUntil(std::string_view choice, const base::Time& now) {
  if (choice == "hour") return now.Add(base::hours(1));
  if (choice == "morning") return nextMorning(now);
  return base::Time();
}

bool sameDay(const base::Time& a, const base::Time& b) { return dayOf(a) == dayOf(b); }

std::string muteClock(const base::Time& t0, const base::Time& now) {
  // Moved to now's offset first, so that both the clock and the day comparisons read the same
  // local time.
  base::Time t = t0.In(now.OffsetSeconds());
  std::string clock = clockOf(t);
  if (sameDay(t, now)) return clock;
  if (isTomorrow(t, now)) return clock + " tomorrow";
  return clock + " " + t.Format("Jan 2");
}

std::string muteEndPhrase(const muteRecord& r, const base::Time& now) {
  return r.Until.IsZero() ? std::string("until unmuted") : "until " + muteClock(r.Until, now);
}

// The time left, worded for speech: minutes up to an hour and a half, then a time of day. Unlike
// muteEndPhrase, which gives the exact clock, this one rounds.
std::string muteLeft(const muteRecord& r, const base::Time& now) {
  if (r.Until.IsZero()) return "until you unmute it";
  base::Duration left = r.Until.Sub(now);
  if (left <= base::minutes(90)) {
    // Rounds up to whole minutes: 60 seconds gives 119 / 60 = 1, and 61 seconds gives 120 / 60 =
    // 2. A mute already past its end falls into "another minute" below.
    auto minutes = (left + base::seconds(59)) / base::minutes(1);
    if (minutes <= 1) return "for another minute";
    if (minutes >= 55 && minutes <= 65) return "for about another hour";
    return "for another " + numberWord(static_cast<int>(minutes)) + " minutes";
  }
  base::Time end = r.Until.In(now.OffsetSeconds());
  // Eight o'clock sharp is what nextMorning gives, so it is spoken as "morning" rather than as a
  // clock time. An end within 90 minutes has already been put in minutes above.
  if (end.Hour() == 8 && end.Minute() == 0) {
    if (sameDay(end, now)) return "until this morning";
    if (isTomorrow(end, now)) return "until tomorrow morning";
  }
  std::string out;
  if (end.Minute() == 0) {
    // Hours 0 and 12 both leave remainder 0 and are spoken as 12; 15 becomes 3, "in the
    // afternoon".
    int h12 = end.Hour() % 12 == 0 ? 12 : end.Hour() % 12;
    const char* part = end.Hour() < 12 ? " in the morning" : end.Hour() < 18 ? " in the afternoon" : " in the evening";
    out = base::Sprintf("until %d%s", h12, part);
  } else {
    out = "until " + clockOf(end);
  }
  if (isTomorrow(end, now)) {
    out += " tomorrow";
  } else if (!sameDay(end, now)) {
    out += " on " + end.Format("Jan 2");
  }
  return out;
}

// Run on a caller's `via` before it is stored or logged, because an app chooses that text itself.
std::string cleanVia(std::string_view via) { return base::OutsideText(via, kViaCut); }

// ----- the store

std::string Daemon::mutesPath() {
  // With no state directory the path is empty; then nothing is read or saved, and mutes last only
  // as long as the process.
  if (cfg.StateDir.empty()) return "";
  return base::Join(cfg.StateDir, "mutes.json");
}

// Gives the shared state, loading mutes.json on the first call. It takes the lock itself and has
// released it on return, so call it before locking `mu`, as the methods below do.
muteState& Daemon::mutes() {
  muteState& m = *muting;
  std::vector<std::string> lines;
  std::size_t keptCount = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.loaded) return m;
    // Set before the read, so a file that cannot be read is reported once and not tried again on
    // every call.
    m.loaded = true;
    std::string path = mutesPath();
    std::vector<std::optional<muteRecord>> read;
    if (auto text = path.empty() ? base::Result<std::string>(base::Fail("no path")) : base::ReadFile(path)) {
      if (auto parsed = json::Decode<std::vector<std::optional<muteRecord>>>(*text)) {
        read = std::move(*parsed);
      } else {
        lines.push_back(base::Sprintf("mute: %s could not be read, starting with no mutes: %v", path, parsed.error()));
      }
    }
    base::Time now = m.now();
    bool ended = false;
    for (auto& rec : read) {
      if (!rec) continue;
      if (rec->inForce(now)) {
        m.recs.push_back(std::make_shared<muteRecord>(std::move(*rec)));
        continue;
      }
      ended = true;
      lines.push_back(base::Sprintf("mute: %s unmuted, its mute ran out at %s while the daemon was not running",
                                    rec->Name, muteClock(rec->Until, now)));
    }
    keptCount = m.recs.size();
    // Writes the list without the ended mutes, so the next start does not report them again.
    if (ended) saveMutesLocked();
    // Mutes read from the file have no timer yet; without this they would not be swept at their
    // end time.
    armMuteTimerLocked();
  }
  for (const auto& line : lines) logf("%s", line);
  if (keptCount > 0) logf("mute: %s kept from before the restart", countOf(keptCount, "mute"));
  return m;
}

// The caller holds `mu`. Each save writes the whole list, replacing the file atomically and
// readable by its owner only. A failed write is logged and the mutes in memory stay in force.
void Daemon::saveMutesLocked() {
  std::string path = mutesPath();
  if (path.empty()) return;
  std::vector<muteRecord> all;
  for (const auto& r : muting->recs) all.push_back(*r);
  auto text = json::Encode(all, json::Indent::kTwoSpaces);
  if (!text) return;
  if (auto st = base::WriteFileAtomic(path, *text, 0600, "mutes.json.tmp*"); !st) {
    logf("mute: saving %s: %v", path, st.error());
  }
}

// The caller holds `mu`. One timer serves all mutes and is set for the earliest end, so call this
// after any change to the list or to an end time. With ends at 11:15 and 12:00 it is set for
// 11:15, and expireMutes then sets it for 12:00. Mutes without an end are passed over.
void Daemon::armMuteTimerLocked() {
  muteState& m = *muting;
  if (m.timer) (void)m.timer->Stop();
  m.timer.reset();
  base::Time earliest;
  for (const auto& r : m.recs) {
    if (!r->Until.IsZero() && (earliest.IsZero() || r->Until.Before(earliest))) earliest = r->Until;
  }
  if (earliest.IsZero() || m.stopped) return;
  m.timer = base::AfterFunc(earliest.Sub(m.now()), [this] { expireMutes(); });
}

void Daemon::stopAttendance() {
  if (looks) looks->stop.Cancel();
  stopCallTimers();
  if (!muting) return;
  std::lock_guard lock(muting->mu);
  // Set under the lock, so an expireMutes already running cannot arm a new timer once this has
  // stopped the old one.
  muting->stopped = true;
  if (muting->timer) (void)muting->timer->Stop();
}

// Takes out the ended mutes and re-arms the timer under the lock, then works from copies with the
// lock released. Each record is tested against the clock again, so if the timer fires too soon
// nothing is lifted and it is simply set anew.
void Daemon::expireMutes() {
  muteState& m = *muting;
  std::vector<muteRecord> ended;
  base::Time now;
  {
    std::lock_guard lock(m.mu);
    now = m.now();
    std::vector<std::shared_ptr<muteRecord>> keep;
    for (auto& r : m.recs) {
      if (r->inForce(now)) {
        keep.push_back(r);
      } else {
        ended.push_back(*r);
      }
    }
    m.recs = std::move(keep);
    if (!ended.empty()) saveMutesLocked();
    armMuteTimerLocked();
  }
  for (const muteRecord& r : ended) {
    int waiting = mutedWaiting(r);
    logf("mute: %s (%s) unmuted, its mute ran out (it was until %s); %s from while it was muted still waiting", r.Name,
         orDash(r.Project), muteClock(r.Until, now), countOf(waiting, "briefing"));
    std::string line = harness::capitalise(r.Name) + "'s mute ran out.";
    if (waiting > 0) line += " What it said meanwhile is still waiting.";
    recordPellora("tool_call", "mute", line, false);
  }
  // The records passed on are already out of the list; their ids still tell which sessions need
  // announcing.
  if (!ended.empty()) muteChanged(ended);
}

// ----- which session a mute covers

std::optional<muteRecord> Daemon::muteOf(const registry::Session& s) {
  // Finds the mute in two passes: first by session id, then, if no mute in force covers the id, by
  // recognising a muted session that was started again. The second pass changes the stored record,
  // so this lookup can write mutes.json.
  if (s.SessionID.empty() || s.SessionID == kPersona) return std::nullopt;
  muteState& m = mutes();
  std::optional<muteRecord> found;
  std::string restartLine;
  {
    std::lock_guard lock(m.mu);
    base::Time now = m.now();
    std::string spoken = spokenName(s);
    for (auto& r : m.recs) {
      if (!r->inForce(now) || !r->covers(s.SessionID)) continue;
      // Only the newest id may rename the mute. An older session under the same mute would
      // otherwise switch the name back whenever it was looked up.
      if (r->SessionIDs.back() == s.SessionID && r->Project == s.Project &&
          (r->Name != spoken || r->Ordinal != s.Ordinal)) {
        r->Name = spoken;
        r->Ordinal = s.Ordinal;
        saveMutesLocked();
      }
      return *r;
    }
    for (auto& r : m.recs) {
      if (!r->inForce(now) || r->Project.empty() || r->Project != s.Project) continue;
      // Names are compared without regard to case, and a shared name is not enough: two sessions
      // may carry it at once, so restartOf has to agree.
      if (base::ToLower(r->Name) != base::ToLower(spoken) || !restartOf(*r, s)) continue;
      // From here on the first pass finds this session by its id, so the restart is recognised and
      // logged once.
      if (!r->covers(s.SessionID)) r->SessionIDs.push_back(s.SessionID);
      keepLastIDs(r->SessionIDs);
      saveMutesLocked();
      restartLine = base::Sprintf("mute: %s (%s) is %s started again, so it stays muted %s", spoken, id8(s.SessionID),
                                  r->Name, muteEndPhrase(*r, now));
      found = *r;
      break;
    }
  }
  if (!restartLine.empty()) logf("%s", restartLine);
  return found;
}

// Decides whether `s` carries on a session the mute covers; muteOf has already matched project and
// name. Ids the registry no longer knows are left out, so if it knows none of them, the ordinal
// alone decides.
bool Daemon::restartOf(const muteRecord& r, const registry::Session& s) {
  if (!reg) return false;
  std::vector<registry::Session> old;
  for (const auto& id : r.SessionIDs) {
    if (auto known = reg->Get(id)) old.push_back(std::move(*known));
  }
  // A recorded continuation settles it, so all the old sessions are checked for one before the
  // weaker signs below, even when the ordinal differs.
  for (const auto& o : old) {
    if (o.ContinuedIn == s.SessionID) return true;
  }
  if (r.Ordinal != s.Ordinal) return false;
  // Without such a link, an old session that still runs, or that was seen after `s` first
  // appeared, means the two existed side by side and `s` is a different session.
  for (const auto& o : old) {
    if (isLiveProcess && sessionAlive(o)) return false;
    if (!s.FirstSeen.IsZero() && s.FirstSeen.Before(o.LastSeen)) return false;
  }
  return true;
}

// ----- setting and lifting

base::Result<muteRecord> Daemon::muteSession(const std::string& session_id, base::Time until, bool everything,
                                             const std::string& via) {
  // The persona's id is treated like an unknown one, so both end in the same error.
  std::optional<registry::Session> s = session_id == kPersona ? std::nullopt : reg->Get(session_id);
  if (!s) return base::Fail(base::Sprintf("there is no session %q", base::OutsideText(session_id, 80)));
  muteState& m = mutes();
  muteRecord copy;
  base::Time now;
  {
    std::lock_guard lock(m.mu);
    now = m.now();
    std::shared_ptr<muteRecord> rec;
    // A session that already has a mute keeps its record, and the new end, scope and `via` replace
    // the old ones. Muting for an hour and then for twenty minutes leaves one mute of twenty
    // minutes.
    for (auto& r : m.recs) {
      if (r->covers(session_id)) {
        rec = r;
        break;
      }
    }
    if (!rec) rec = m.recs.emplace_back(std::make_shared<muteRecord>());
    rec->Project = s->Project;
    rec->Name = spokenName(*s);
    rec->Ordinal = s->Ordinal;
    if (!rec->covers(session_id)) rec->SessionIDs.push_back(session_id);
    keepLastIDs(rec->SessionIDs);
    rec->Until = until;
    rec->Everything = everything;
    rec->Via = cleanVia(via);
    rec->Since = now;
    saveMutesLocked();
    armMuteTimerLocked();
    // Copied under the lock, since another thread may change the shared record as soon as it is
    // released.
    copy = *rec;
  }
  std::string end = muteEndPhrase(copy, now);
  logf("mute: %s (%s, %s) muted %s, %s, by %q", copy.Name, orDash(copy.Project), id8(session_id), end,
       everything ? "everything, its questions and prompts too" : "progress only, its questions and prompts still get through",
       orDash(copy.Via));
  recordPellora("tool_call", "mute", base::Sprintf("Muted %s %s.", copy.Name, end), false);
  muteChanged({copy});
  return copy;
}

// Lifts the first mute that covers the session. The result is false when there was none, which is
// logged but is not an error.
bool Daemon::unmuteSession(const std::string& session_id, const std::string& asked) {
  const std::string via = cleanVia(asked);
  muteState& m = mutes();
  std::optional<muteRecord> removed;
  {
    std::lock_guard lock(m.mu);
    for (auto it = m.recs.begin(); it != m.recs.end(); ++it) {
      if (!(*it)->covers(session_id)) continue;
      removed = **it;
      m.recs.erase(it);
      saveMutesLocked();
      armMuteTimerLocked();
      break;
    }
  }
  if (!removed) {
    logf("mute: asked by %q to unmute %s, which was not muted", orDash(via), base::OutsideText(id8(session_id), 8));
    return false;
  }
  unmuted(*removed, via);
  return true;
}

// `test` runs with the lock held, so it must not call methods that take the lock, such as muteOf
// or mutedNow. The removed mutes are returned in list order.
std::vector<muteRecord> Daemon::unmuteWhere(const std::function<bool(const muteRecord&)>& test, const std::string& via) {
  muteState& m = mutes();
  std::vector<muteRecord> removed;
  {
    std::lock_guard lock(m.mu);
    std::vector<std::shared_ptr<muteRecord>> keep;
    for (auto& r : m.recs) {
      if (test(*r)) {
        removed.push_back(*r);
      } else {
        keep.push_back(r);
      }
    }
    // When nothing matched, the list is left as it was and neither the file nor the timer is
    // touched.
    if (!removed.empty()) {
      m.recs = std::move(keep);
      saveMutesLocked();
      armMuteTimerLocked();
    }
  }
  for (const auto& r : removed) unmuted(r, via);
  return removed;
}

// The shared ending of both ways to unmute. It is called with the removed record's copy after the
// lock is released.
void Daemon::unmuted(const muteRecord& r, const std::string& via) {
  base::Time now = muting->now();
  logf("mute: %s (%s) unmuted by %q; it was muted %s; %s from while it was muted still waiting", r.Name,
       orDash(r.Project), orDash(via), muteEndPhrase(r, now), countOf(mutedWaiting(r), "briefing"));
  recordPellora("tool_call", "mute", base::Sprintf("Unmuted %s.", r.Name), false);
  muteChanged({r});
}

// Counts what muteTakes put aside under any id the mute still holds, so briefings from before a
// restart are included.
int Daemon::mutedWaiting(const muteRecord& r) {
  if (!backlog) return 0;
  int n = 0;
  for (const auto& item : backlog->Items()) {
    if (item.muted && r.covers(item.session_id)) ++n;
  }
  return n;
}

// Announces the live sessions these records cover, so their views show the new state. Matching
// goes by the records given, not the current list, because after an unmute the list no longer has
// them. The card is told in either case.
void Daemon::muteChanged(const std::vector<muteRecord>& records) {
  if (reg && hub && isLiveProcess) {
    for (const auto& s : liveSessions()) {
      bool covered = std::any_of(records.begin(), records.end(), [&](const muteRecord& r) { return r.covers(s.SessionID); });
      if (covered) announceSession(s);
    }
  }
  cardChanged();
}

std::vector<muteRecord> Daemon::mutedNow() {
  muteState& m = mutes();
  std::vector<muteRecord> out;
  {
    std::lock_guard lock(m.mu);
    base::Time now = m.now();
    for (const auto& r : m.recs) {
      // A mute past its end may still be listed until the timer runs, so it is filtered here.
      if (r->inForce(now)) out.push_back(*r);
    }
  }
  // Soonest end first and mutes without an end last; ties keep the order in which they were set.
  std::stable_sort(out.begin(), out.end(), [](const muteRecord& a, const muteRecord& b) {
    if (a.Until.IsZero() != b.Until.IsZero()) return !a.Until.IsZero();
    return !a.Until.IsZero() && a.Until.Before(b.Until);
  });
  return out;
}

bool Daemon::mutedEverything(const std::string& session_id) {
  if (!reg) return false;
  auto s = reg->Get(session_id);
  if (!s) return false;
  // Goes through muteOf, so a muted session that was started again counts here from its first
  // lookup.
  auto m = muteOf(*s);
  return m && m->Everything;
}

// One mute gets a full sentence. Several are counted and then listed soonest first, as in "Two are
// muted: quorvane for another twenty minutes, questions too and sorrelby for about another hour."
std::string Daemon::mutedSummary() {
  std::vector<muteRecord> now = mutedNow();
  base::Time at = muting->now();
  if (now.empty()) return "Nothing's muted.";
  auto part = [&](const muteRecord& r) {
    return muteLeft(r, at) + (r.Everything ? ", questions too" : "");
  };
  if (now.size() == 1) return harness::capitalise(now[0].Name) + " is muted " + part(now[0]) + ".";
  std::vector<std::string> parts;
  for (const auto& r : now) parts.push_back(r.Name + " " + part(r));
  return harness::capitalise(numberWord(static_cast<int>(now.size()))) + " are muted: " + walk::joinAnd(parts) + ".";
}

// ----- at speaking time, and on the card

bool Daemon::muteTakes(const registry::Session& given, const protocol::Answer& answer, const std::string& label,
                       const std::string& text) {
  // True means the briefing was put in the backlog and must not be spoken; false leaves it to the
  // caller to speak.
  registry::Session s = given;
  // The registry's record is preferred to the caller's copy, as its waiting state may be newer,
  // and that decides below whether a plain mute applies.
  if (auto known = reg->Get(answer.session_id)) s = std::move(*known);
  auto m = muteOf(s);
  if (!m) return false;
  std::string name = base::TrimSpace(label);
  if (name.empty()) name = answer.project;
  std::string end = muteEndPhrase(*m, muting->now());
  if (!m->Everything && (answer.needs_input || !s.Waiting.kind.empty())) {
    logf("briefing from %s: muted %s, but it needs him, so it gets through", name, end);
    return false;
  }
  // Tested after the waiting check and whatever the scope, so an answer to his own question on a
  // live call gets through even a mute of everything.
  if (liveCallAwaits(s.SessionID)) {
    logf("briefing from %s: muted %s, but he asked it something on the live call, so it is relayed", name, end);
    return false;
  }
  std::string id = nextUtteranceID();
  logf("briefing from %s: muted %s, kept quietly as %s", name, end, id);
  scoreBriefingKept(id, answer.session_id, "muted");
  protocol::BacklogItem item = backlogItem(id, answer, text, s);
  // This flag is what mutedWaiting counts and cardInputs leaves out, so it has to be set before
  // the item is stored.
  item.muted = true;
  keepBriefing(std::move(item), {}, "");
  return true;
}

// Filters what the card may show. Items kept under a mute stay off it even after that mute has
// ended, because the flag stays on the item. A muted session is dropped too, unless the mute is
// plain and the session is waiting on the user.
std::pair<std::vector<registry::Session>, std::vector<protocol::BacklogItem>> Daemon::cardInputs(
    std::vector<registry::Session> sessions, std::vector<protocol::BacklogItem> items) {
  std::erase_if(items, [](const protocol::BacklogItem& i) { return i.muted; });
  std::erase_if(sessions, [this](const registry::Session& s) {
    auto m = muteOf(s);
    return m && (m->Everything || s.Waiting.kind.empty());
  });
  return {std::move(sessions), std::move(items)};
}

// ----- the app's messages

void Daemon::handleMuteMessage(const protocol::MuteSession& msg) {
  std::string via = cleanVia(msg.via);
  // Tested after cleaning, so a `via` with nothing left in it also becomes "touch".
  if (via.empty()) via = "touch";
  // The end is worked out from the same replaceable clock the mutes are checked against, so tests
  // can fix both.
  auto done = muteSession(msg.session_id, muteUntil(msg.for_, muting->now()), msg.everything, via);
  if (!done) logf("mute: could not mute %s: %v", base::OutsideText(id8(msg.session_id), 8), done.error());
}

// Nothing is reported back to the app. If the session was not muted, unmuteSession logs that.
void Daemon::handleUnmuteMessage(const protocol::UnmuteSession& msg) {
  std::string via = cleanVia(msg.via);
  if (via.empty()) via = "touch";
  (void)unmuteSession(msg.session_id, via);
}

}  // namespace pellora::daemon
