// Briefing traits: the first guess without a model, given at once when a
// briefing is kept, and the model's sorting of the briefings whose first
// guess is not firm, one at a time on one task, each part of the answer
// checked against the briefing's own words.
#include <algorithm>

#include "backlog/store.h"
#include "base/strings.h"
#include "brief/kind.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/turn.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

// Age below which a briefing may be judged by its session's live signals; see traitsNow.
constexpr base::Duration kSignalsFresh = base::seconds(120);
// In seconds. A briefing longer than this is sent to the model with a short version asked for.
constexpr int kShortLimit = 25;
// The model's short version may run a little past kShortLimit, up to this many seconds.
constexpr int kShortMost = 28;
constexpr int kShortWords = 55;
constexpr std::size_t kGistWords = 14;
constexpr base::Duration kSortLimit = base::seconds(45);
const std::vector<std::string> kAllKinds = {"decision", "question", "snag", "progress", "done"};

// Measures the text as announced with its label, not the bare text, so a briefing and its short
// version are compared on the same terms.
int announcedSeconds(const std::string& label, const std::string& text) {
  return brief::SpokenSeconds(announced(label, text));
}

std::string orDashText(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string itemLabel(const protocol::BacklogItem& item) {
  return item.identity.name.empty() ? item.project : item.identity.name;
}

std::string shortNote(const protocol::BriefingTraits& traits) {
  if (traits.short_.empty()) return "";
  return base::Sprintf(", short %ds", traits.short_seconds);
}

// The model is spared only when the kind is firm, the text is a single sentence that is its own
// gist, and it takes at most 25 seconds. A one-sentence "needs_input" item of 12 seconds can skip
// it; at 26 seconds it cannot.
bool needsModel(const protocol::BacklogItem& item) {
  if (item.refined) return false;
  bool firm = item.kind_from == "waiting" || item.kind_from == "needs_input" ||
              (item.kind_from == "wording" && protocol::KindUrgency(item.kind) == 1);
  brief::Gist gist = brief::CheapGist(item.text);
  bool simple = gist.Whole && !gist.Text.empty() && brief::sentences(item.text).size() == 1;
  return !(firm && simple && item.spoken_seconds <= kShortLimit);
}

// A first guess of urgency 1 narrows the choice to two kinds, and judgeSort refuses an answer
// outside the list.
std::vector<std::string> offeredKinds(const protocol::BacklogItem& item) {
  if (protocol::KindUrgency(item.kind) == 1) return {"decision", "question"};
  return kAllKinds;
}

sortJudgement judgeSort(const protocol::BacklogItem& item, const std::vector<std::string>& offered, bool wantShort,
                        const std::string& kind, const std::string& quote, const std::string& gist,
                        const std::string& shortForm) {
  // Starts from the item's present traits. An accepted part overwrites its own fields; a refused
  // one leaves the first guess there and adds a problem, so one bad part does not cost the others.
  sortJudgement out{item.traits(), {}};
  const std::string label = itemLabel(item);
  const std::vector<std::string> sources = {item.text, label, item.project};
  if (std::find(offered.begin(), offered.end(), kind) == offered.end()) {
    out.problems.push_back("kind " + orDashText(kind) + " not offered");
  } else if (brief::QuoteIn(quote, item.text)) {
    out.traits.kind = kind;
    out.traits.kind_from = "model";
    out.traits.kind_evidence = quote;
    out.traits.urgency = protocol::KindUrgency(kind);
  } else {
    out.problems.push_back("kind " + kind + " quoted words not in the briefing: " + orDashText(quote));
  }
  // An empty gist is no problem and keeps the first guess, unlike an empty short version when one
  // is wanted. A gist of 14 words passes, one of 15 does not.
  if (!gist.empty()) {
    auto ungrounded = brief::Ungrounded(gist, sources);
    if (base::Fields(gist).size() > kGistWords) {
      out.problems.push_back("gist too long");
    } else if (ungrounded.empty()) {
      out.traits.gist = gist;
    } else {
      out.problems.push_back("gist names what the briefing does not: " + base::Join(ungrounded, ", "));
    }
  }
  if (wantShort) {
    int seconds = announcedSeconds(label, shortForm);
    auto ungrounded = shortForm.empty() ? std::vector<std::string>{} : brief::Ungrounded(shortForm, sources);
    if (shortForm.empty()) {
      out.problems.push_back("no short version");
    } else if (!ungrounded.empty()) {
      out.problems.push_back("short version names what the briefing does not: " + base::Join(ungrounded, ", "));
    } else if (seconds > kShortMost || seconds >= item.spoken_seconds) {
      out.problems.push_back("short version not short enough");
    } else if (!brief::lastAsk(item.text).empty() && !base::Contains(shortForm, "?")) {
      out.problems.push_back("short version dropped the ask");
    } else {
      out.traits.short_ = shortForm;
      out.traits.short_seconds = seconds;
    }
  }
  // Set even when parts were refused, so needsModel does not send the item to the model again.
  out.traits.refined = true;
  return out;
}

protocol::BacklogItem Daemon::traitsNow(protocol::BacklogItem item) {
  std::string waitKind, failedTest;
  // The registry tells how the session is now, which says little about an older briefing. From 120
  // seconds on, the guess uses the item's own data alone.
  if (base::Time::Now().Sub(item.ts) < kSignalsFresh) {
    if (auto s = reg->Get(item.session_id)) {
      waitKind = s->Waiting.kind;
      if (s->Activity.last_test_failed.value_or(false)) failedTest = s->Activity.last_test;
    }
  }
  brief::KindGuess guess = brief::CheapKind(item.text, waitKind, item.needs_input, failedTest);
  const std::string label = itemLabel(item);
  protocol::BriefingTraits traits;
  traits.kind = guess.Kind;
  traits.kind_from = guess.From;
  traits.kind_evidence = guess.Evidence;
  traits.urgency = protocol::KindUrgency(guess.Kind);
  traits.spoken_seconds = announcedSeconds(label, item.text);
  traits.gist = brief::CheapGist(item.text).Text;
  traits.short_ = brief::CheapShort(item.text, kShortLimit,
                                    [label](const std::string& t) { return daemon::announced(label, t); });
  if (!traits.short_.empty()) traits.short_seconds = announcedSeconds(label, traits.short_);
  // Assigns only the traits part of the item, leaving its id, text and other fields. It must come
  // before the next line, where needsModel reads the new kind_from and spoken_seconds.
  static_cast<protocol::BriefingTraits&>(item) = traits;
  // Without a sorter the first guess is final, so the item counts as refined at once.
  item.refined = !sorter || !needsModel(item);
  return item;
}

void Daemon::queueSort(const protocol::BacklogItem& item) {
  // Without a sorter nobody drains the queue.
  if (!sorter || !needsModel(item)) return;
  // TrySend does not wait for room. An item turned away stays unrefined in the backlog, so
  // startSorting can offer it again on a later run if it is still there and not digested.
  if (!kept->sorting.TrySend(item)) {
    logf("backlog: too many briefings waiting to be sorted, %s keeps its first guess", item.id);
  }
}

void Daemon::startSorting(const base::Context& ctx) {
  if (!backlog) return;
  int given = 0;
  for (protocol::BacklogItem item : backlog->Items()) {
    // An empty kind marks a stored item that never got traits; it gets its first guess here,
    // before it is considered for the model.
    if (item.kind.empty()) {
      protocol::BacklogItem fresh = traitsNow(item);
      // Writes the traits alone into the stored item, so that other fields changed since Items()
      // was read are kept.
      auto found = backlog->Update(item.id, [&](protocol::BacklogItem& stored) {
        static_cast<protocol::BriefingTraits&>(stored) = fresh.traits();
      });
      if (!found) {
        // The loop goes on after a failed save, so one item does not hold up the rest.
        logf("backlog: saving what %s is: %v", item.id, found.error());
      } else if (*found) {
        ++given;
        item = fresh;
      }
    }
    if (!item.digested) queueSort(item);
  }
  if (given > 0) {
    logf("backlog: gave %d briefings from before #552 their kind and gist", given);
    broadcastBacklog();
  }
  if (!sorter) return;
  while (auto item = kept->sorting.Receive(ctx)) sortOne(ctx, *item);
}

void Daemon::sortOne(const base::Context& ctx, const protocol::BacklogItem& item) {
  const base::SteadyTime began = base::SteadyNow();
  brief::SortInput input;
  input.Session = itemLabel(item);
  input.Project = item.project;
  input.Text = item.text;
  input.Kinds = offeredKinds(item);
  input.WantShort = item.spoken_seconds > kShortLimit;
  input.ShortWords = kShortWords;
  // Derived from ctx, so the call ends after 45 seconds or when ctx is cancelled, whichever comes
  // first.
  base::Context limit = ctx.WithTimeout(kSortLimit);
  auto answer = sorter->Sort(limit, input);
  limit.Cancel();
  auto took = [&] { return voice::roundDuration(base::SteadyNow() - began, base::milliseconds(10)); };
  // The item is left unrefined, since no judgement is saved for it.
  if (!answer) {
    logf("backlog: sorting %s failed after %s, it keeps its first guess: %v", item.id, took(), answer.error());
    return;
  }
  // Gets the same kinds and short-version wish that the model was given, so the answer is held to
  // what was asked.
  sortJudgement judged =
      judgeSort(item, input.Kinds, input.WantShort, answer->Kind, answer->Quote, answer->Gist, answer->Short);
  auto found = backlog->Update(item.id, [&](protocol::BacklogItem& stored) {
    static_cast<protocol::BriefingTraits&>(stored) = judged.traits;
  });
  if (!found) {
    logf("backlog: saving what %s is: %v", item.id, found.error());
    return;
  }
  // The item can leave the backlog while the model is working; there is then nothing to broadcast
  // or digest.
  if (!*found) {
    logf("backlog: sorted %s in %s, but it is no longer retained", item.id, took());
    return;
  }
  std::string note = judged.problems.empty() ? "" : "; kept the first guess for: " + base::Join(judged.problems, "; ");
  logf("backlog: %s is a %s (%s), %q, %ds%s, sorted in %s%s", item.id, judged.traits.kind, judged.traits.kind_from,
       judged.traits.gist, judged.traits.spoken_seconds, shortNote(judged.traits), took(), note);
  broadcastBacklog();
  scheduleDigest(base::seconds(1));
}

}  // namespace pellora::daemon
