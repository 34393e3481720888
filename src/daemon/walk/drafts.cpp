// The drafts of one walkthrough and their one state machine, the draft rows
// and actions of the `flow` event, and the prose helpers of the drafts'
// sentences.
#include "daemon/walk/drafts.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/turn/backlog.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

// A settled draft stays in the `flow` event this long after it was made,
// and at most this many of them.
constexpr base::Duration kSettledShown = std::chrono::minutes(30);
constexpr int kSettledRows = 3;

}  // namespace

// Numbers the draft under the lock, so two made at once get different ids. It is not yet in the
// list: ask adds it once it is written.
std::shared_ptr<walkDraft> walkActs::newDraft(const std::string& kind) {
  auto d = std::make_shared<walkDraft>();
  std::lock_guard lock(mu);
  ++seq;
  d->id = base::Sprintf("d%d", seq);
  d->kind = kind;
  d->state = kDraftOpen;
  d->created = now();
  return d;
}

// Makes this draft the pending question, replacing any earlier one, and restarts the answer
// window. A draft already listed is not added twice.
void walkActs::ask(const std::shared_ptr<walkDraft>& d, bool resumeAfter) {
  std::lock_guard lock(mu);
  if (std::find(drafts.begin(), drafts.end(), d) == drafts.end()) drafts.push_back(d);
  asking = d->id;
  askedAt = now();
  // Only ever set here, not cleared: a second draft made while the tour is already held must not
  // forget that it was playing before.
  if (resumeAfter) resume = true;
}

std::shared_ptr<walkDraft> walkActs::draft(std::string_view id) {
  std::lock_guard lock(mu);
  // An empty id stands for the draft being asked about, however long ago the question was put;
  // answerable is the lookup that minds the window. The view into asking is valid because the lock
  // is held throughout.
  const std::string_view want = id.empty() ? std::string_view(asking) : id;
  if (want.empty()) return nullptr;
  for (const auto& d : drafts) {
    if (d->id == want) return d;
  }
  return nullptr;
}

std::shared_ptr<walkDraft> walkActs::answerable() {
  const base::Time at = now();
  std::lock_guard lock(mu);
  // The window's end is exclusive: a question exactly that old can no longer be answered.
  if (asking.empty() || at.Sub(askedAt) >= kDraftAnswerWindow) return nullptr;
  for (const auto& d : drafts) {
    if (d->id == asking) return d;
  }
  return nullptr;
}

std::vector<protocol::FlowDraft> walkActs::rows() {
  const base::Time at = now();
  std::vector<protocol::FlowDraft> shown;
  std::lock_guard lock(mu);
  const bool answerNow = !asking.empty() && at.Sub(askedAt) < kDraftAnswerWindow;
  int settled = 0;
  // Goes from newest to oldest so that the limit on settled drafts keeps the latest ones; the
  // reverse at the end restores the order of making.
  for (auto it = drafts.rbegin(); it != drafts.rend(); ++it) {
    const walkDraft& d = **it;
    if (d.state != kDraftOpen) {
      // Open drafts skip these limits, and discarded ones are left out without using up a place.
      if (settled >= kSettledRows || d.state == kDraftDiscarded || at.Sub(d.created) > kSettledShown) continue;
      ++settled;
    }
    protocol::FlowDraft row = d;
    // Set on the copy; the question is dropped from the event once its window has passed, though
    // the draft stays open.
    row.asking = answerNow && d.id == asking;
    shown.push_back(std::move(row));
  }
  std::reverse(shown.begin(), shown.end());
  return shown;
}

// Follows the same conditions as refusalFor, so keep the two in step. A null subject means no tour
// is planned yet, and nothing is offered.
std::vector<std::string> draftActions(const walk::Subject* subject) {
  if (subject == nullptr) return {};
  const bool pr = subject->Kind.value == "pr" && !subject->Repo.empty();
  std::vector<std::string> actions;
  if (pr) actions.emplace_back("flag");
  if (!subject->Repo.empty()) actions.emplace_back("issue");
  if (!subject->Project.empty()) actions.emplace_back("ask_session");
  actions.emplace_back("remember");
  if (pr) actions.emplace_back("approve");
  return actions;
}

walkActs& actsOf(walkHost& h) { return *h.acts; }

bool isPR(walkHost& h) {
  std::lock_guard lock(h.mu);
  return h.tour && h.tour->Subject.Kind.value == "pr" && !h.tour->Subject.Repo.empty();
}

std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> walkHost::draftsInfo() {
  // The subject is copied out so that the host's lock is released before rows takes the drafts'
  // own.
  std::optional<walk::Subject> planned;
  {
    std::lock_guard lock(mu);
    if (tour) planned = tour->Subject;
  }
  std::vector<std::string> actions = draftActions(planned ? &*planned : nullptr);
  return {acts->rows(), std::move(actions)};
}

// Takes the two locks one after the other, never together. The result is empty unless the host's
// flow still exists and is the current one.
std::pair<std::shared_ptr<walkHost>, std::shared_ptr<flow>> lastWalk(Daemon& d) {
  std::shared_ptr<walkHost> h;
  {
    std::lock_guard lock(d.walks->mu);
    h = d.walks->host;
  }
  if (!h) return {};
  std::shared_ptr<flow> f = h->flow.lock();
  if (!f) return {};
  std::lock_guard lock(d.flows->mu);
  if (d.flows->cur != f) return {};
  return {h, f};
}

// Chooses the stop, then the line. A stop or line named by the client wins; otherwise the line is
// the last highlight reached in the speech, then the first highlight, then the stop's start.
std::optional<walkPlace> placeFor(Daemon& d, const std::shared_ptr<flow>& f, const walk::Tour& tour,
                                  const protocol::FlowControl& c) {
  std::int64_t stop = 0;
  std::optional<std::int64_t> word;
  {
    std::lock_guard lock(d.flows->mu);
    protocol::FlowMark place = f->bookmark ? *f->bookmark : d.flows->placeNowLocked(*f);
    stop = place.stop;
    if (f->state == kFlowDetour && f->showing >= 1) stop = f->showing;
    // A finished flow may have no stop at its position, so the last part that had one is used.
    if (f->state == kFlowDone && place.stop == 0) {
      stop = 0;
      for (auto it = f->parts.rbegin(); it != f->parts.rend(); ++it) {
        if (it->Stop != 0) {
          stop = it->Stop;
          break;
        }
      }
    }
    if (c.stop > 0) stop = c.stop;
    const bool onPart = place.part >= 0 && static_cast<std::size_t>(place.part) < f->parts.size();
    // The spoken word counts only for the stop it belongs to; for another stop all cues are
    // considered.
    if (place.stop == stop && onPart && f->state != kFlowDone) word = place.word;
  }
  const walk::Stop* shown = nullptr;
  for (const walk::Stop& st : tour.Stops) {
    if (st.N == stop) shown = &st;
  }
  if (shown == nullptr) return std::nullopt;
  walkPlace at{*shown, c.line > 0 ? c.line : 0};
  if (at.line > 0) return at;
  for (const walk::Phrase& cue : shown->Phrases) {
    // Stopping here relies on the phrases being sorted by word. With cues at 0 and 12 and word 5
    // being spoken, the first cue's highlight is kept.
    if (word && cue.Word > *word) break;
    for (const walk::Highlight& h : shown->Highlights) {
      if (h.ID == cue.Target) {
        if (h.Line > 0) at.line = h.Line;
        break;
      }
    }
  }
  if (at.line == 0 && !shown->Highlights.empty()) at.line = shown->Highlights.front().Line;
  if (at.line == 0) at.line = shown->From;
  return at;
}

std::string countWord(int n, std::string_view noun) {
  // Numbers up to 20 are spelled out, larger or negative ones stay digits; only exactly 1 takes
  // the singular.
  std::string count = n >= 0 && n <= 20 ? numberWord(n) : std::to_string(n);
  return count + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string titleWords(std::string_view text, int n) {
  std::vector<std::string> words = base::Fields(text);
  // A negative n means no limit.
  if (n >= 0 && words.size() > static_cast<std::size_t>(n)) words.resize(n);
  return base::Join(words, " ");
}

std::string draftNoun(std::string_view kind) {
  if (kind == "ask") return "request";
  if (kind == "approve") return "approval";
  if (kind == "comment") return "review comment";
  return std::string(kind);
}

}  // namespace pellora::daemon
