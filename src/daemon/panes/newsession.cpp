// Starting a new agent session: the checks, the project's folder, the
// agent's command line, the pane it opens in, the follower that drives it
// to its first message, and the sentence the start is answered with. Both
// doors (POST /start-session and the app's start_session) come here.
#include "daemon/panes/newsession.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/roles.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "daemon/panes/startchecks.h"
#include "daemon/replies/replies.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// The longest a start request is held open; the follower may go on after it.
constexpr auto kStartAnswerWait = std::chrono::seconds(30);
constexpr const char* kOwnDevChannel = "server:pellora";
constexpr const char* kDevChannelsFlag = "--dangerously-load-development-channels";

std::string startPlace(const mux::Opened& opened) {
  return opened.NewTab ? base::Sprintf("in a new tab called %s", opened.Tab)
                       : base::Sprintf("in the %s tab", opened.Tab);
}

// ", name," when the session's name says more than the label.
std::string startNameClause(const std::string& label, const std::string& name) {
  // Case is ignored: label "api" with name "API" adds nothing, while the name "fix login" gives ",
  // fix login,".
  if (name.empty() || base::EqualFold(name, label)) return "";
  return ", " + name + ",";
}

}  // namespace

// An id shorter than eight characters comes back whole, and an empty one stays empty.
std::string shortSessionID(std::string_view id) { return std::string(id.substr(0, 8)); }

// The answer for agents that have a launcher. After the place and the told remarks at most one
// closing sentence is added, and the order of the branches decides which.
std::string launchedSentence(const std::string& label, const std::string& product, const std::string& name,
                             bool hasPrompt, bool hasSession, bool ready, const mux::Opened& opened, bool exited,
                             bool delivered, const std::vector<std::string>& told) {
  std::string s = base::Sprintf("Started a new %s %s session", label, product) + startNameClause(label, name) + " " +
                  startPlace(opened) + ".";
  for (const auto& t : told) s += " " + harness::capitalise(t) + ".";
  // An exit matters only while no session is known; once there is one, the branches below speak
  // instead.
  if (exited && !hasSession) {
    s += base::Sprintf(" %s exited before it was ready; its pane says why.", product);
  } else if ((ready || hasSession) && hasPrompt) {
    // Being ready is enough here, without a session, since the prompt is typed into the pane.
    s += delivered ? " It has your message." : " I typed your message, and it has not started on it yet.";
  } else if (ready && !hasSession) {
    s += " It shows up here once it has been asked something.";
  } else if (!hasSession) {
    // What is left: not ready, not exited and no session. A session without a prompt matches no
    // branch and adds nothing.
    s += " It is stopped at a screen I do not answer, so it needs you in its pane.";
  }
  return s;
}

// The answer for agents without a launcher, whose message waits for a session and its channel.
std::string startedSentence(const std::string& label, const std::string& name, bool hasPrompt, bool hasSession,
                            bool delivered, const std::string& note, const mux::Opened& opened) {
  std::string s = base::Sprintf("Started a new %s session", label) + startNameClause(label, name) + " " +
                  startPlace(opened) + ".";
  if (!hasSession) {
    s += hasPrompt ? " It is still starting up, and gets your message when it is ready." : " It is still starting up.";
  } else if (hasPrompt) {
    if (delivered) {
      s += " It has your message.";
    } else if (!note.empty()) {
      // A note replaces the promise below, but a delivered message outranks both.
      s += " " + harness::capitalise(note) + ".";
    } else {
      s += " It gets your message as soon as its channel connects.";
    }
  }
  return s;
}

// Reads the flag in both its forms, "flag a,b c" and "flag=a,b". No value means the flag is
// absent; an empty list means it was given with nothing after it. Following arguments are taken
// until one starts with "-", so flag, "a,b", "c", "--x" gives a, b and c.
std::optional<std::vector<std::string>> developmentChannels(const std::vector<std::string>& command) {
  std::optional<std::vector<std::string>> channels;
  auto add = [&](std::string_view value) {
    // Dereferences `channels`, so both branches create the list before calling this.
    for (const auto& part : base::Fields(base::ReplaceAll(value, ",", " "))) channels->push_back(part);
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const std::string& arg = command[i];
    if (arg == kDevChannelsFlag) {
      // Created only once, so a repeated flag adds to the earlier channels.
      if (!channels) channels.emplace();
      while (i + 1 < command.size() && !base::HasPrefix(command[i + 1], "-")) add(command[++i]);
    } else if (base::HasPrefix(arg, std::string(kDevChannelsFlag) + "=")) {
      if (!channels) channels.emplace();
      add(arg.substr(std::string_view(kDevChannelsFlag).size() + 1));
    }
  }
  return channels;
}

bool onlyOwnDevelopmentChannel(const std::vector<std::string>& command) {
  auto channels = developmentChannels(command);
  // all_of is true for an empty list, so a flag without channels has to be turned away here.
  if (!channels || channels->empty()) return false;
  return std::all_of(channels->begin(), channels->end(), [](const std::string& c) { return c == kOwnDevChannel; });
}

void Daemon::handleStartSession(net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = json::DecodeFirst<protocol::StartSession>(r.body);
  // Only a body that does not decode gets a 400; a refused start is an ordinary answer with its
  // error set.
  if (!req) return net::HttpError(w, "bad request", 400);
  writeJSON(w, json::Encode(startSession(r.ctx, *req)));
}

// A start, recorded in the scorecard when it went through.
protocol::StartSessionStatus Daemon::startSession(const base::Context& ctx, const protocol::StartSession& req) {
  protocol::StartSessionStatus status = startSessionNow(ctx, req);
  // Called for refusals as well, so the status has to tell the two apart.
  scoreSessionStarted(req, status);
  return status;
}

std::pair<std::vector<std::string>, const harness::Launcher*> Daemon::sessionCommand(const harness::Harness& h) {
  const auto* launcher = harness::As<harness::Launcher>(h);
  // The null launcher matters beyond the command: it also picks followStart and startedSentence
  // later.
  if (launcher == nullptr) return {cfg.NewSessions.SessionCommand(), nullptr};
  std::vector<std::string> command = launcher->DefaultCommand();
  const std::string kind = h.Kind().String();
  if (kind == harness::kCodex && !cfg.NewSessions.CodexCommand.empty()) command = cfg.NewSessions.CodexCommand;
  if (kind == harness::kAntigravity && !cfg.NewSessions.AntigravityCommand.empty()) {
    command = cfg.NewSessions.AntigravityCommand;
  }
  // A problem is only logged. The command is returned all the same and will be opened.
  if (std::string problem = launcher->LaunchProblem(command); !problem.empty()) {
    logf("new session: the configured %s command %q %s", kind, base::Join(command, " "), problem);
  }
  return {command, launcher};
}

// Works in two halves. Up to the opened pane, any failure ends in `refuse` and leaves `ok` unset.
// After that the pane exists, so trouble only changes what is said: a follower runs in the
// background, this call waits for it for a limited time, and the answer is built from whatever is
// known by then.
protocol::StartSessionStatus Daemon::startSessionNow(const base::Context& ctx, const protocol::StartSession& req) {
  protocol::StartSessionStatus st;
  st.request_id = req.request_id;
  // Returns the status as filled so far, so a refusal after the project was resolved still carries
  // its name and folder.
  auto refuse = [&](const std::string& sentence) {
    logf("new session: refused %q: %s", req.project, sentence);
    st.error = sentence;
    st.spoken = sentence;
    return st;
  };
  const harness::Set& set = harnesses != nullptr ? *harnesses : harnesses::Standard();
  StartCheck check = checkStart(req, set, mux != nullptr, muxOff);
  logf("new session: asked for a %s session in %q with a %d byte prompt", check.kind, check.project,
       check.prompt.size());
  if (check.chosen != nullptr) st.harness = check.kind;
  // The code below dereferences `check.chosen`, so checkStart must give a harness whenever it
  // gives no refusal.
  if (!check.refusal.empty()) return refuse(check.refusal);

  auto resolved = resolveProject(ctx, check.project);
  if (!resolved) return refuse(harness::capitalise(resolved.error().Message()) + ", so I have not started anything.");
  const auto& [dir, project] = *resolved;
  st.project = project;
  st.dir = dir;
  const std::string label = configuredName(project);
  auto [command, launcher] = sessionCommand(*check.chosen);

  // Shared because the follower can outlive this call, which stops waiting after kStartAnswerWait.
  // The raw launcher pointer stored in it must stay valid that long too.
  auto start = std::make_shared<pendingStart>();
  start->project = project;
  start->dir = dir;
  start->prompt = check.prompt;
  start->launcher = launcher;
  // Asked before the pane opens, so the tab this start creates cannot make its own folder look
  // known.
  start->knownFolder = knownProjectFolder(dir);
  // Both clocks are read before Open, so the time it takes counts as part of the start.
  start->at = base::Time::Now();
  start->began = base::SteadyNow();
  auto opened = mux->Open(ctx, mux::OpenRequest{dir, label, label, command});
  if (!opened) {
    logf("new session: opening a pane for %s in %s failed: %v", project, dir, opened.error());
    // A missing program gets its own sentence; every other failure is told as the session being
    // out of reach.
    if (mux::IsNotInstalled(opened.error())) {
      return refuse(base::Sprintf("%s is not installed here, so I cannot start a session.", mux->Name()));
    }
    return refuse(base::Sprintf("I could not reach the %s session %s, so nothing was started.", mux->Name(),
                                mux->Session()));
  }
  logf("new session: %s pane %s in %s of %s (%s), %s", mux->Name(), opened->Pane,
       opened->NewTab ? base::Sprintf("new tab %q", opened->Tab) : base::Sprintf("tab %q", opened->Tab),
       mux->Session(), opened->Placement.empty() ? "-" : opened->Placement, dir);
  st.ok = true;
  st.tab = opened->Tab;
  st.new_tab = opened->NewTab;
  st.pane = opened->Pane;
  // Stored before the follower is launched, so it never runs with an empty pane record.
  start->opened = *opened;

  // Copies the shared pointer, which keeps the start alive, but holds `this` bare, so the daemon
  // must outlast its background tasks.
  auto follow = [this, start] {
    if (start->launcher != nullptr) {
      followLaunch(start);
    } else {
      followStart(start);
    }
  };
  if (auto started = background->Go(follow); !started) {
    logf("new session: could not follow pane %s: %v", opened->Pane, started.error());
    // With no follower nobody else would settle the start, and the wait below would run its full
    // length.
    start->settle();
  }

  // Derived from the caller's context, so the wait ends on settling, on the timeout or when the
  // caller leaves.
  auto wait = ctx.WithTimeout(kStartAnswerWait);
  const bool settled = start->settled.Wait(wait).has_value();
  const bool callerLeft = ctx.Done();
  wait.Cancel();
  // IsClosed is asked again because the start may settle just after the wait gave up, and the log
  // line would then be untrue.
  if (!settled && !callerLeft && !start->settled.IsClosed()) {
    logf("new session: pane %s has not reported in or taken its prompt after %s, answering anyway", opened->Pane,
         base::FormatDuration(kStartAnswerWait));
  }

  const auto result = start->result();
  st.session_id = result.sessionID;
  st.prompt_delivered = result.delivered;
  st.name = result.name;
  if (!result.sessionID.empty()) {
    // The registry's name wins over the follower's, which stays if the session is not registered.
    if (auto rec = reg->Get(result.sessionID)) st.name = rec->Identity.name;
  }
  const bool hasPrompt = !check.prompt.empty();
  const bool hasSession = !result.sessionID.empty();
  if (launcher != nullptr) {
    std::vector<std::string> told;
    bool ready = false;
    bool exited = false;
    {
      // The follower may still be writing these fields, so they are copied under the lock and the
      // sentence is built after it is released.
      std::lock_guard lock(start->mu);
      told = start->told;
      ready = start->ready;
      exited = start->exited;
    }
    st.spoken = launchedSentence(label, check.chosen->Kind().Product(), st.name, hasPrompt, hasSession, ready,
                                 *opened, exited, result.delivered, told);
  } else {
    st.spoken = startedSentence(label, st.name, hasPrompt, hasSession, result.delivered, result.note, *opened);
  }
  return st;
}

}  // namespace pellora::daemon
