// Replies to Codex sessions: the route to a session (a turn on the shared
// app-server, or `codex queue` for a session on a private Codex server),
// the send, and the book that keeps each reply from its hand-off until it
// shows up, saved whole to codex-replies.json after every change.
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "codex/appserver/appserver.h"
#include "config/config.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/codexdriver/driver.h"
#include "daemon/daemon.h"
#include "daemon/replies/book_impl.h"
#include "daemon/replies/confirm.h"
#include "json/record.h"
#include "registry/registry.h"

// The daemon's own environment, which queueCodexReply copies and filters for the command it runs.
extern char** environ;

namespace pellora::daemon {

namespace {

constexpr base::Duration kConnectWait = base::seconds(5);
constexpr base::Duration kConnectPoll = base::milliseconds(100);
// Covers a whole delivery. It is longer than codexQueueLimit, so a hanging `codex queue` meets its
// own 45 s timeout before this one.
constexpr base::Duration kDeliveryLimit = base::seconds(50);
constexpr const char* kNotAnswering = "Codex's shared app-server is not answering Pellora right now";

}  // namespace

// How long `codex queue` may run; a variable so that tests can shorten it.
base::Duration codexQueueLimit = base::seconds(45);

// Writes the fields shared by all booked replies first, then those of Codex. The keys must match
// from_json, or a reply loses that field when the book is loaded again.
void to_json(json::Value& j, const codexReply& v) {
  json::Writer w(j);
  writeBookedHead(w, v);
  w.OmitEmpty("turn_id", v.TurnID);
  w.OmitEmpty("steered", v.Steered);
  w.Always("at", v.At);
  w.OmitEmpty("sent_at", v.SentAt);
  w.OmitEmpty("sender_id", v.SenderID);
}

void from_json(json::Reader& r, codexReply& v) {
  readBookedHead(r, v);
  r.Read("turn_id", v.TurnID);
  r.Read("steered", v.Steered);
  r.Read("at", v.At);
  r.Read("sent_at", v.SentAt);
  r.Read("sender_id", v.SenderID);
}

// Emits the book's member functions for codexReply in this translation unit, from the template
// definitions in book_impl.h.
template struct replyBook<codexReply>;

void Daemon::loadCodexReplies() { codexReplies->load(base::Join(cfg.StateDir, "codex-replies.json"), logf); }

// Records that Codex has taken a reply, and saves the book. It takes the book's lock itself, so
// sendCodexTurn and queueCodexReply let go of it before calling. A reply that has left the book
// meanwhile is ignored.
void Daemon::codexReplyHanded(const std::shared_ptr<codexReply>& r, const std::string& state,
                              const std::string& turn_id) {
  std::lock_guard lock(codexReplies->mu);
  if (!codexReplies->bookedLocked(r)) return;
  r->State = state;
  r->TurnID = turn_id;
  // A time that is already set stays: queueCodexReply stores the start of its command there first.
  if (r->SentAt.IsZero()) r->SentAt = base::Time::Now();
  codexReplies->saveOrLogLocked(logf);
}

// The configured path wins and isn't checked here; otherwise PATH is searched. An empty result
// means there is no command, which codexRoute and queueCodexReply both test for.
std::string Daemon::codexBinary() {
  if (!cfg.CodexPath.empty()) return cfg.CodexPath;
  auto found = base::LookPath("codex");
  return found ? *found : "";
}

base::Context Daemon::codexContext() { return runningContext(); }

bool Daemon::codexThreadKnown(const std::string& session_id) {
  if (codexThreadShared(session_id)) return true;
  appserver::Service* s = CodexAppServer();
  return s != nullptr && s->Client_ && s->Client_->ThreadOf(session_id).has_value();
}

// Returns a route or a reason, with the other left empty. The reason is worded to follow "it was",
// as in DeliverReply's "cannot be reached: it was started on its own Codex server, ...".
std::pair<codexReplyRoute, std::string> Daemon::codexRoute(const registry::Session& s) {
  appserver::Service* service = CodexAppServer();
  // Asks only whether a client exists, not whether it is connected; sendCodexTurn waits for the
  // connection later.
  const bool available = service != nullptr && service->Client_;
  if (s.AppServer == "private") {
    if (!codexBinary().empty()) return {"queue", ""};
    return {"", "started on its own Codex server, and there is no codex command here to queue to it with"};
  }
  // A session that isn't marked "shared" still gets a turn once its thread has been announced or
  // the client holds it.
  if (available && (s.AppServer == "shared" || codexThreadKnown(s.SessionID))) return {"turn", ""};
  if (s.AppServer == "shared") {
    return {"", "started on Codex's shared app-server, which this Pellora does not follow (codex.app_server is off)"};
  }
  return {"", "started where Pellora has not seen it run, on the shared app-server or its own"};
}

bool Daemon::codexCanReply(const registry::Session& s) { return kindOf(s) == "codex" && !codexRoute(s).first.empty(); }

// Takes the same route as the delivery, so what the view offers agrees with what DeliverReply
// accepts: a "queue" session shows as text only, because pictures are refused there.
void Daemon::codexReplyView(const registry::Session& s, protocol::SessionView& view) {
  codexReplyRoute route = codexRoute(s).first;
  view.can_reply = !route.empty();
  view.reply_stalled = false;
  view.reply_text_only = route == "queue";
}

harness::Refusal codexDriver::ReplyRefusal(const std::string& session_id) {
  registry::Session s;
  if (auto known = d.reg->Get(session_id)) s = *known;
  auto [route, reason] = d.codexRoute(s);
  if (route.empty()) return {.refuse = true, .reason = reason};
  return {};
}

void codexDriver::NoteReplyOutcome(const std::string&, bool) {}

std::string codexDriver::UnconfirmedHint() {
  return "Codex took it but never showed it arriving; look at the session before sending it again";
}

protocol::PermissionStatus codexDriver::AnswerPermission(const protocol::PermissionVerdict& verdict) {
  return d.answerCodexPermission(verdict);
}

protocol::QuestionStatus codexDriver::AnswerQuestion(const protocol::QuestionAnswer& answer) {
  return d.answerCodexQuestion(answer);
}

// Books the reply, sends it, and then settles the booking in one of three ways. A reply that was
// taken stays booked; a failed one is dropped and its error returned; one cut off by the daemon's
// stop is kept and reported as success, since Codex may or may not have it.
base::Status codexDriver::DeliverReply(const std::string& session_id, const std::string& reply_id,
                                       const std::string& text, const std::vector<std::string>& image_paths) {
  registry::Session s;
  if (auto known = d.reg->Get(session_id)) s = *known;
  auto [route, reason] = d.codexRoute(s);
  const std::string name = d.nameFor(session_id, session_id);
  if (route.empty()) return base::Fail(base::Sprintf("%s cannot be reached: it was %s", name, reason));
  if (route == "queue" && !image_paths.empty()) {
    return base::Fail(base::Sprintf(
        "pictures cannot reach %s. It runs its own Codex server, so replies reach it only through codex queue, "
        "which carries text alone. Send the words without them",
        name));
  }
  auto r =
      newBookedReply<codexReply>(reply_id, session_id, text, image_paths, route, d.confirmations->senderOf(reply_id));
  // Booked before it is sent, because codexReplyHanded ignores a reply that isn't in the book.
  d.codexReplies->add(r);
  // Kept apart from the timed context made from it. After a failure, run.Done() then means that
  // the daemon is stopping, whereas a delivery that merely ran out of its 50 s leaves run undone
  // and counts as an ordinary failure.
  base::Context run = d.codexContext();
  auto sent = d.sendCodexReply(run.WithTimeout(kDeliveryLimit), r);
  // Held to the end, so clearing busy, dropping or marking the reply, and saving are one step to
  // others using the book.
  std::lock_guard lock(d.codexReplies->mu);
  r->busy = false;
  const bool stopping = !sent && run.Done();
  if (!stopping && !sent) {
    d.codexReplies->dropLocked(r);
    (void)d.codexReplies->saveLocked();
    return base::Fail(sent.error());
  }
  if (stopping) {
    r->cutOffByStop();
    d.logf("codex reply %s to %s: the daemon stopped before Codex answered (%v); kept, to settle after the restart",
           reply_id, bookShortID(session_id), sent.error());
  }
  (void)d.codexReplies->saveLocked();
  return {};
}

// Answers true, with a note for the user, while a reply was taken but is still waiting: cut off by
// a stop, queued, or added to a running turn. A reply that started a turn of its own gives false.
// It works on a copy, so the lock isn't held while the note is built.
std::pair<bool, std::string> codexDriver::ReplyQueued(const std::string& session_id, const std::string& reply_id) {
  std::optional<codexReply> booked = d.codexReplies->copyOf(reply_id);
  if (!booked) return {false, ""};
  const std::string name = d.nameFor(session_id, session_id);
  if (booked->cutOff) return {true, cutOffNote(name)};
  if (booked->State == "queued") return {true, "queued for " + name + ". It runs as its next turn"};
  if (booked->State == "sent" && booked->Steered) return {true, steeredNote(name, "Codex")};
  return {false, ""};
}

base::Status Daemon::sendCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r) {
  if (r->Route == "turn") return sendCodexTurn(ctx, r);
  if (r->Route == "queue") return queueCodexReply(ctx, r);
  return base::Fail("no way to reach that session");
}

// Waits up to 5 s for the connection, then steers the running turn if there is one or starts a new
// turn, and books the outcome through codexReplyHanded.
base::Status Daemon::sendCodexTurn(const base::Context& ctx, const std::shared_ptr<codexReply>& r) {
  appserver::Service* service = CodexAppServer();
  if (service == nullptr || !service->Client_) return base::Fail("Pellora is not following Codex's shared app-server");
  appserver::Client& client = *service->Client_;
  const base::SteadyTime began = base::SteadyNow();
  while (!client.Connected() && base::SteadyNow() - began < kConnectWait) {
    // True when the context ended during the wait, so a stop or the delivery limit ends this
    // early.
    if (ctx.WaitFor(kConnectPoll)) return base::Fail(*ctx.Err());
  }
  if (!client.Connected()) return base::Fail(kNotAnswering);

  // Each input carries either text or a picture's path, with the other left empty. The text goes
  // first, then the pictures in their given order.
  std::vector<appserver::Input> input{{r->Text, ""}};
  for (const auto& p : r->Images) input.push_back({"", p});
  // Steering and the fallback to a new turn use the same id, so the reply keeps its identity
  // whichever of them gets through.
  const std::string clientID = std::string(kReplyTag) + r->ReplyID;
  auto thread = client.ThreadOf(r->SessionID);
  bool steered = false;
  std::string words;
  // A placeholder failure; each branch below replaces it.
  base::Result<std::string> turn = base::Fail("no turn");
  if (thread && thread->Status.Type == "active" && !thread->ActiveTurnID.empty()) {
    turn = client.SteerTurn(ctx, r->SessionID, thread->ActiveTurnID, clientID, input);
    if (turn) {
      steered = true;
      words = "added it to the running turn";
    } else if (appserver::IsNoActiveTurn(turn.error())) {
      // The thread's state was read a moment earlier, so its turn can end before the steer
      // arrives. Only that error leads to a new turn; any other steering error is left in turn and
      // reported below. steered stays false here.
      logf("codex reply %s: turn %s was over by the time it was steered (%v); starting a turn instead", r->ReplyID,
           thread->ActiveTurnID.substr(0, 8), turn.error());
      turn = client.StartTurn(ctx, r->SessionID, clientID, input);
      words = "sent it as a turn after the running one ended";
    }
  } else {
    turn = client.StartTurn(ctx, r->SessionID, clientID, input);
    words = "started a turn with it";
  }
  if (!turn) {
    logf("codex reply %s to %s: Codex refused it: %v", r->ReplyID, bookShortID(r->SessionID), turn.error());
    if (appserver::IsNotConnected(turn.error())) return base::Fail(kNotAnswering);
    return base::Fail(base::Errorf("Codex refused it: %v", turn.error()));
  }
  logf("codex reply %s to %s: Codex %s (turn %s), %d bytes, %d pictures", r->ReplyID, bookShortID(r->SessionID), words,
       turn->substr(0, 8), r->Text.size(), r->Images.size());
  {
    // Set before codexReplyHanded, which saves the book, so that "sent" and Steered are stored
    // together and ReplyQueued doesn't see the state without the flag.
    std::lock_guard lock(codexReplies->mu);
    r->Steered = steered;
  }
  codexReplyHanded(r, "sent", *turn);
  return {};
}

// Builds the environment for `codex queue`. CODEX_HOME is removed even when none is configured, so
// the daemon's own value isn't passed on. The three ZELLIJ names are matched exactly, while
// everything beginning with CLAUDE goes.
std::vector<std::string> codexQueueEnv(const std::vector<std::string>& env, const std::string& codex_home) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // An entry without "=" is taken whole as its name, since find then returns npos.
    std::string name = entry.substr(0, entry.find('='));
    if (name == "CODEX_HOME" || name == "ZELLIJ" || name == "ZELLIJ_SESSION_NAME" || name == "ZELLIJ_PANE_ID" ||
        base::HasPrefix(name, "CLAUDE")) {
      continue;
    }
    out.push_back(entry);
  }
  if (!codex_home.empty()) out.push_back("CODEX_HOME=" + codex_home);
  return out;
}

// Trimming first keeps a final newline from yielding an empty last line: "warning\nerror: no
// thread\n" gives "error: no thread".
std::string lastLine(const std::string& text) {
  std::vector<std::string> lines = base::Split(base::TrimSpace(text), "\n");
  return base::TrimSpace(lines.back());
}

// Runs the command and waits for it to exit; only a successful exit books the reply as "queued".
base::Status Daemon::queueCodexReply(const base::Context& ctx, const std::shared_ptr<codexReply>& r) {
  std::string codex = codexBinary();
  if (codex.empty()) return base::Fail("there is no codex command here to queue it with");
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  base::RunOptions run;
  // One argument each, "--name=value": a reply that starts with "-" is
  // never read as an option of its own.
  run.args = {codex, "queue", "--thread=" + r->SessionID, "--message=" + r->Text};
  run.env = codexQueueEnv(env, cfg.CodexHome);
  // A session's directory may be gone by now, so it is used only if it still exists.
  if (auto s = reg->Get(r->SessionID); s && !s->Cwd.empty() && config::isDir(s->Cwd)) run.dir = s->Cwd;
  run.ctx = ctx;
  run.timeout = codexQueueLimit;
  // Taken before the run, so SentAt can't be later than the moment Codex received the message.
  const base::Time started = base::Time::Now();
  auto ran = base::Run(run);
  if (!ran || !ran->exit.Success()) {
    // The reason comes from stderr if it holds any text, then from the exit status, or from the
    // run's own error if the command couldn't be run. The log gets up to 300 of it, the refusal
    // only its last line, up to 200.
    std::string message = ran ? base::TrimSpace(ran->stderr_text) : "";
    if (message.empty()) message = ran ? ran->exit.String() : ran.error().Message();
    logf("codex reply %s to %s: codex queue failed: %s", r->ReplyID, bookShortID(r->SessionID), clipLine(message, 300));
    return base::Fail("codex queue failed: " + clipLine(lastLine(message), 200));
  }
  logf("codex reply %s to %s: %s", r->ReplyID, bookShortID(r->SessionID), clipLine(ran->stdout_text, 200));
  {
    // Stored first, because codexReplyHanded fills SentAt only when it is still zero.
    std::lock_guard lock(codexReplies->mu);
    r->SentAt = started;
  }
  codexReplyHanded(r, "queued", "");
  return {};
}

}  // namespace pellora::daemon
