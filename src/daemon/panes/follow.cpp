// Following a new agent to its first message. followLaunch (Codex,
// Antigravity) reads the pane, answers the start screens its launcher
// names, types the first message once the prompt shows and waits for the
// session to report in; followStart (Claude Code) waits for the session,
// confirms the development-channels warning when only the daemon's own
// channel is loaded that way, and hands the first message to the session's
// channel once it is attached. Each runs on a task of its own for at most
// 180 s and has the layout saved when it ends.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/roles.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/panes/newsession.h"
#include "daemon/panes/projects.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

constexpr auto kFollowFor = std::chrono::seconds(180);
// The pause between rounds. The intervals below are checked only once a round, so they are lower
// bounds and not exact periods.
constexpr auto kFollowCycle = std::chrono::milliseconds(500);
constexpr auto kScreenReadsApart = std::chrono::seconds(1);
constexpr auto kPaneCheckAfter = std::chrono::seconds(3);
constexpr auto kPaneChecksApart = std::chrono::seconds(5);
constexpr auto kTypeThenEnter = std::chrono::milliseconds(300);

const std::vector<std::string> kDevChannelsQuestion = {"Loading development channels",
                                                       "I am using this for local development"};

std::string followElapsed(const pendingStart& start) {
  return base::FormatDuration(
      std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - start.began));
}

// Due at once when there was no earlier time. With `apart` at 1 s and the last read at 10.0 s,
// 10.5 s is too soon and 11.0 s is due. Callers must store the new time themselves.
bool followDue(const std::optional<base::SteadyTime>& last, base::Duration apart, base::SteadyTime now) {
  return !last || now - *last >= apart;
}

}  // namespace

// What every follower does at its end, whatever the way out: the layout
// saved in the background, its deadline released, the start settled.
struct followerEnd {
  Daemon& d;
  pendingStart& start;
  // Held by value, and the followers' `ctx` refers to this member, so the followerEnd has to be
  // declared before that reference and outlive it.
  base::Context deadline;
  ~followerEnd() {
    // The task may run after this object is gone, so it captures the daemon's pointer and not
    // `this`.
    Daemon* raw = &d;
    (void)d.background->Go([raw] {
      // Uses the daemon's running context, since the follower's own deadline is cancelled just
      // below, perhaps before the save starts.
      if (auto saved = raw->mux->Save(raw->runningContext()); !saved) {
        raw->logf("new session: saving the layout: %v", saved.error());
      }
    });
    deadline.Cancel();
    // Comes last, after the follower has written its results: each block that locks `start->mu`
    // closes before the return that leads here.
    start.settle();
  }
};

// Each round looks for the session first, then, at most once a second, at the pane and its screen.
// It ends when the session reports in, the program has exited, the prompt shows and there is no
// message to type, or the time is up.
void Daemon::followLaunch(const std::shared_ptr<pendingStart>& start) {
  followerEnd end{*this, *start, runningContext().WithTimeout(kFollowFor)};
  const base::Context& ctx = end.deadline;
  const std::string session = mux->Session();
  const std::string pane = start->opened.Pane;
  // Null when the multiplexer cannot type into panes. The check for an exited program is then
  // skipped, and typeFirstMessage fails.
  const auto* typist = dynamic_cast<const mux::Typist*>(mux.get());
  std::set<std::string> answered;
  // Only keeps the log line below to one for each start screen; the screen itself is looked at
  // again on later reads.
  std::set<std::string> leftAlone;
  bool typed = false;
  std::optional<base::SteadyTime> lastRead;
  std::optional<base::SteadyTime> lastCheck;
  auto isReady = [&] {
    std::lock_guard lock(start->mu);
    return start->ready;
  };

  for (;;) {
    if (auto s = sessionInPane(session, pane, start->at)) {
      {
        std::lock_guard lock(start->mu);
        start->sessionID = s->SessionID;
        start->name = s->Identity.name;
        start->ready = true;
        // True only if typeFirstMessage had succeeded by now; a session that reports in earlier is
        // recorded as not having the message.
        start->delivered = typed;
      }
      logf("new session: pane %s reported in as %s (%s) after %s", pane, s->Identity.name,
           shortSessionID(s->SessionID), followElapsed(*start));
      syncPaneTitles();
      return;
    }
    const auto now = base::SteadyNow();
    if (followDue(lastRead, kScreenReadsApart, now)) {
      lastRead = now;
      // Checked only until the prompt has shown, and not in the first 3 s. As it sits inside the
      // screen-read block, it also waits for a read to be due.
      if (typist != nullptr && !isReady() && now - start->began > kPaneCheckAfter &&
          followDue(lastCheck, kPaneChecksApart, now)) {
        lastCheck = now;
        // Only a definite "no such pane" counts as an exit. A query that fails says nothing about
        // the program, so the round goes on.
        if (auto has = typist->HasPane(ctx, session, pane); has && !*has) {
          {
            std::lock_guard lock(start->mu);
            start->exited = true;
          }
          logf("new session: the program in pane %s exited before its session was ready", pane);
          return;
        }
      }
      if (auto screen = mux->Screen(ctx, session, pane)) {
        for (const auto& shown : start->launcher->StartScreens()) {
          if (answered.count(shown.Name) != 0 || !shown.Shows(*screen)) continue;
          // A start screen (a folder trust question above all) is answered
          // only in the folder of a project the user already has.
          if (!start->knownFolder) {
            if (leftAlone.insert(shown.Name).second) {
              logf("new session: leaving %s in pane %s to you: %s is not the folder of a project I know", shown.Name,
                   pane, start->dir);
            }
            continue;
          }
          // A failed send leaves the name out of `answered`, so the same screen is tried again on
          // a later read.
          if (auto sent = mux->Keys(ctx, session, pane, shown.Keys); !sent) {
            logf("new session: answering %s in pane %s: %v", shown.Name, pane, sent.error());
            continue;
          }
          answered.insert(shown.Name);
          logf("new session: answered %s in pane %s", shown.Name, pane);
          if (!shown.Told.empty()) {
            std::lock_guard lock(start->mu);
            start->told.push_back(shown.Told);
          }
        }
        // Judged on the text read before any keys were sent above, so the effect of an answer
        // shows only at the next read.
        const bool readyNow = start->launcher->Ready(*screen);
        if (readyNow && !isReady()) {
          {
            std::lock_guard lock(start->mu);
            start->ready = true;
          }
          logf("new session: pane %s is ready after %s", pane, followElapsed(*start));
          // With no message to type there is nothing left to wait for, so the follow ends here
          // without a session ID of its own finding.
          if (start->prompt.empty()) return;
        }
        if (readyNow && !start->prompt.empty() && !typed) {
          if (auto st = typeFirstMessage(ctx, session, pane, start->prompt); !st) {
            logf("new session: typing the first message into pane %s: %v", pane, st.error());
          } else {
            logf("new session: typed the first message into pane %s", pane);
            typed = true;
          }
        }
      }
    }
    // True means the context has ended, which closes the follow; otherwise another round starts
    // after the pause.
    if (ctx.WaitFor(kFollowCycle)) {
      logf("new session: pane %s never reported in within %s (ready %v, message typed %v)", pane,
           base::FormatDuration(kFollowFor), isReady(), typed);
      return;
    }
  }
}

// Works in two stages within one loop: until a session ID is known it looks for the session and
// the channels question, then it waits for the reply channel and delivers the message once.
void Daemon::followStart(const std::shared_ptr<pendingStart>& start) {
  followerEnd end{*this, *start, runningContext().WithTimeout(kFollowFor)};
  const base::Context& ctx = end.deadline;
  const std::string session = mux->Session();
  const std::string pane = start->opened.Pane;
  const std::vector<std::string> command = cfg.NewSessions.SessionCommand();
  const auto channels = developmentChannels(command);
  const bool askable = channels.has_value();
  // Confirming the warning loads the channels for the user: only when the
  // daemon's own is all that loads that way.
  const bool ownOnly = onlyOwnDevelopmentChannel(command);
  // Set when the question has been answered or left to the user, but not when sending Enter
  // failed, so that case is tried again.
  bool questionDone = false;
  std::optional<base::SteadyTime> lastRead;

  for (;;) {
    std::string id = start->result().sessionID;
    if (id.empty()) {
      if (auto s = sessionInPane(session, pane, start->at)) {
        {
          std::lock_guard lock(start->mu);
          start->sessionID = s->SessionID;
          start->name = s->Identity.name;
        }
        logf("new session: pane %s reported in as %s (%s) after %s", pane, s->Identity.name,
             shortSessionID(s->SessionID), followElapsed(*start));
        syncPaneTitles();
        if (start->prompt.empty()) return;
        // Lets this same round go on to the delivery below instead of waiting for the next one.
        id = s->SessionID;
      } else if (askable && !questionDone && followDue(lastRead, kScreenReadsApart, base::SteadyNow())) {
        // Stored before the read, so a failed read also waits its second before the next.
        lastRead = base::SteadyNow();
        auto screen = mux->Screen(ctx, session, pane);
        if (screen && containsAll(*screen, kDevChannelsQuestion)) {
          if (!ownOnly) {
            logf("new session: pane %s asks to load the development channels %s, not only Pellora's own; "
                 "leaving the question to you",
                 pane, base::Join(*channels, ", "));
            questionDone = true;
          } else if (auto sent = mux->Keys(ctx, session, pane, {"Enter"}); !sent) {
            logf("new session: answering the development channels question in pane %s: %v", pane, sent.error());
          } else {
            logf("new session: answered the development channels question in pane %s", pane);
            questionDone = true;
          }
        }
      }
    }
    if (!id.empty() && !start->prompt.empty() && replyAttached(id)) {
      // A session missing from the registry gives an empty record: name, project and folder are
      // then blank, but the candidate still carries the ID.
      const registry::Session rec = reg->Get(id).value_or(registry::Session{});
      brief::RouteCandidate candidate;
      candidate.SessionID = id;
      candidate.Name = rec.Identity.name;
      candidate.Project = rec.Project;
      candidate.Cwd = rec.Cwd;
      candidate.Live = true;
      const std::string outcome = deliverIntent(candidate, start->prompt);
      {
        std::lock_guard lock(start->mu);
        start->name = rec.Identity.name;
        start->note = outcome;
        // Success is read from the wording of the outcome: "ledger has it" counts as delivered,
        // any other ending does not. Changing that sentence in deliverIntent changes this flag.
        // The follow ends either way, with the outcome kept as the note.
        start->delivered = base::HasSuffix(outcome, " has it");
      }
      logf("new session: first message for %s: %s", shortSessionID(id), outcome);
      return;
    }
    if (ctx.WaitFor(kFollowCycle)) {
      // A known ID means the session started but its channel never attached, which the note tells
      // the user; without one, the pane itself never reported in.
      if (!id.empty()) {
        logf("new session: %s never attached its channel within %s, so it did not get its first message",
             shortSessionID(id), base::FormatDuration(kFollowFor));
        std::lock_guard lock(start->mu);
        start->note = "it never connected its channel, so it does not have your message";
      } else {
        logf("new session: pane %s never reported in within %s", pane, base::FormatDuration(kFollowFor));
      }
      return;
    }
  }
}

// Returns the first failure of its three steps: typing, the pause, Enter. If the context ends
// during the pause, Enter is not sent.
base::Status Daemon::typeFirstMessage(const base::Context& ctx, const std::string& session, const std::string& pane,
                                      const std::string& text) {
  const auto* typist = dynamic_cast<const mux::Typist*>(mux.get());
  if (typist == nullptr) return base::Fail(base::Sprintf("%s cannot type into a pane", mux->Name()));
  if (auto typed = typist->Type(ctx, session, pane, text); !typed) return typed;
  // Enter right after typed text does not submit in Codex's TUI; a moment
  // later it does.
  if (ctx.WaitFor(kTypeThenEnter)) return base::Fail(ctx.Err().value_or(base::Error("cancelled")));
  return mux->Keys(ctx, session, pane, {"Enter"});
}

}  // namespace pellora::daemon
