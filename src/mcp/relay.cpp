// The relay between a Claude Code session's MCP server and the daemon, its
// supervisor, the permission requests it forwards, and the book of those
// still open.
#include "mcp/relay.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "client/json.h"
#include "json/record.h"
#include "mcp/upload.h"
#include "proc/proc.h"

namespace pellora::mcp {

namespace {

// With the 5 s limit per attempt and pauses of 1, 2 and 3 s, a request the daemon never answers
// occupies its thread for about 21 s.
constexpr int kRelayAttempts = 3;
constexpr base::Duration kRelayAttemptLimit = std::chrono::seconds(5);
constexpr base::Duration kDetachLimit = std::chrono::seconds(2);

std::string relayStatus(const client::Failure& f) { return f.Message(); }

}  // namespace

void promptBook::addAt(const PermissionPrompt& p, base::Time at) {
  std::lock_guard lock(mu);
  for (auto& open : prompts) {
    if (open.prompt.request_id == p.request_id) {
      // A refresh keeps the entry's place but renews its time, so the list is ordered by first
      // arrival and its times need not ascend.
      open = {p, at};
      return;
    }
  }
  prompts.push_back({p, at});
  // With 17 entries the range to erase is just the first one, the oldest arrival.
  if (prompts.size() > kMax) prompts.erase(prompts.begin(), prompts.end() - kMax);
}

void promptBook::remove(const std::string& request_id) {
  std::lock_guard lock(mu);
  std::erase_if(prompts, [&](const openPrompt& o) { return o.prompt.request_id == request_id; });
}

std::vector<PermissionPrompt> promptBook::pending(base::Time now) {
  std::lock_guard lock(mu);
  // The whole list is scanned because a refreshed entry near the front can be younger than those
  // behind it. An entry aged exactly 24 hours stays.
  std::erase_if(prompts, [&](const openPrompt& o) { return now.Sub(o.at) > kMaxAge; });
  std::vector<PermissionPrompt> out;
  for (const auto& o : prompts) out.push_back(o.prompt);
  return out;
}

std::int64_t claudePID() {
  const char* v = std::getenv("CLAUDE_PID");
  if (!v) return 0;
  std::string_view text(v);
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The entire text must be a number: "12x" stops early, and empty, negative or overflowing text
  // is refused too. All of these give 0.
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return 0;
  return pid;
}

std::int64_t agentPID() {
  // Zero stands for unknown, so a malformed CLAUDE_PID also falls through to the parent process.
  if (std::int64_t pid = claudePID(); pid != 0) return pid;
  // Claude Code gives its MCP servers no CLAUDE_PID: it is their parent.
  std::int64_t parent = ::getppid();
  return proc::IsClaude(parent) ? parent : 0;
}

json::Value channelMeta(const protocol::Deliver& d) {
  json::Value meta = json::Value::object();
  // One image sets only "image_path"; with two or more, that key still holds the first and
  // "image_paths" lists them all, the first included.
  if (!d.images.empty()) meta["image_path"] = d.images.front();
  if (d.images.size() > 1) meta["image_paths"] = base::Join(d.images, ",");
  meta["reply_id"] = d.reply_id;
  return meta;
}

// The result of the wait is dropped, so a caller that must stop on cancellation has to check the
// context itself afterwards.
void sleepFor(const base::Context& ctx, base::Duration d) { (void)ctx.WaitFor(d); }

// The server and the book are held by reference and used from background tasks, so they must
// outlive those tasks as well as this object.
relay::relay(std::string socket, std::string session, std::string cwd, Server& server, base::LogFunc logf,
             promptBook& book, relayTiming timing)
    : socket(std::move(socket)),
      session(std::move(session)),
      cwd(std::move(cwd)),
      server(server),
      logf(std::move(logf)),
      book(book),
      timing(timing) {}

// Starts a relay on a task and then compares its last progress stamp with the clock at each check.
// With the default timing, a relay quiet for 88 s passes and is replaced at the next check, at 93
// s.
void relay::Supervise(const base::Context& ctx) {
  int number = 0;
  base::Context current = base::Context::Background();
  auto start = [&] {
    ++number;
    // Gives the new relay a full stall period; otherwise the next check would judge it by its
    // predecessor's old stamp.
    noteProgress();
    // A child context lets one relay be cancelled without ending the supervisor.
    current = ctx.WithCancel();
    (void)base::Go([this, c = current, n = number] {
      try {
        Run(c, n);
      } catch (const std::exception& e) {
        logf("relay %d panicked: %v\n%s", n, e.what(), allStacks());
        // Zero marks a relay that died, so the next check replaces it without waiting for the
        // stall time.
        progress.store(0);
      }
    });
  };
  start();
  while (!ctx.WaitFor(timing.check)) {
    std::int64_t stamp = progress.load();
    base::Time now = base::Time::Now();
    base::Duration quiet = stamp == 0 ? base::Duration(0) : now.Sub(base::Time::Unix(0, stamp));
    // A single request may last 65 s by default, which has to stay below the 90 s stall time, or a
    // long poll would count as a stall.
    if (stamp != 0 && quiet < timing.stall) continue;
    logf("RELAY STALLED: relay %d has not finished a poll or attach in %s; restarting it with a fresh client. The "
         "stacks of every thread follow, for the diagnosis.\n%s",
         number, base::Duration(std::chrono::round<std::chrono::seconds>(quiet)), allStacks());
    // The old relay is told to stop but not waited for: it may be the very thing that is stuck, so
    // the two can overlap for a while.
    current.Cancel();
    start();
  }
  current.Cancel();
}

// Alternates between two states: attach until the daemon accepts, then poll until a poll fails,
// which leads back to attaching.
void relay::Run(const base::Context& ctx, int number) {
  client::Client c = unixClient(socket, timing.request);
  if (number > 1) logf("relay %d starting", number);
  base::Duration delay = timing.firstRetry;
  auto backOff = [&] {
    sleepFor(ctx, delay);
    // With the defaults the pauses run 1, 2, 4, 8, 16 and then 30 s. Callers log the delay before
    // this doubles it.
    delay = std::min(delay * 2, timing.maxRetry);
  };
  bool attached = false;
  while (!ctx.Done()) {
    if (!attached) {
      protocol::Attach a;
      a.session_id = session;
      a.cwd = cwd;
      a.pid = static_cast<int>(::getpid());
      a.claude_pid = static_cast<int>(agentPID());
      auto st = client::Call(c, ctx, "POST", "/mcp/attach", a);
      // A refused attach counts as progress too, so an unreachable daemon leads to retries here
      // and not to a replacement by the supervisor.
      noteProgress();
      if (!st) {
        logf("attach failed (%v), retrying in %s", relayStatus(st.error()), delay);
        backOff();
        continue;
      }
      logf("attached to the daemon");
      // Each successful attach sends the open requests again, on separate tasks so that their
      // retries do not hold up the polling.
      for (const auto& p : book.pending(base::Time::Now())) {
        (void)base::Go([this, p] { RelayPermission(p, true); });
      }
      delay = timing.firstRetry;
      attached = true;
      continue;
    }
    // Nothing is taken off the daemon's queue before the agent can take it:
    // a push before its handshake may be dropped, yet acknowledged.
    while (!ctx.Done() && !server.Ready(ctx.WithTimeout(timing.check))) noteProgress();
    if (ctx.Done()) return;
    base::SteadyTime asked = base::SteadyNow();
    auto answer = c.Exchange(ctx, "GET", "/mcp/wait?session_id=" + queryEscape(session), "");
    noteProgress();
    // A relay cancelled during the poll stops before pushing or acknowledging what it received.
    if (ctx.Done()) return;
    std::optional<base::Error> failed;
    protocol::Deliver d;
    if (!answer) {
      failed = answer.error();
    } else if (answer->code == 204) {
      // An empty answer without the daemon's hold: pause, so a daemon that
      // keeps answering at once is not asked in a tight loop.
      if (base::SteadyNow() - asked < timing.quickPoll) sleepFor(ctx, timing.quickPoll);
      continue;
    } else if (answer->code != 200) {
      failed = base::Error("daemon returned " + answer->status);
    } else if (auto st = client::DecodeAnswer(answer->body, d); !st) {
      failed = st.error().error;
    }
    if (failed) {
      logf("poll failed (%v), reattaching in %s", *failed, delay);
      backOff();
      attached = false;
      continue;
    }
    deliver(c, d);
  }
}

// Pushes first and acknowledges second. When the push fails it returns early, so the daemon is not
// told that the agent got the reply.
void relay::deliver(const client::Client& c, const protocol::Deliver& d) {
  if (d.permission) {
    const auto& v = *d.permission;
    if (auto st = server.Permission(v.request_id, v.behavior); !st) {
      logf("sending verdict %s on %s failed: %v", v.behavior, v.request_id, st.error());
      return;
    }
    logf("verdict %s on permission request %s sent to Claude Code", v.behavior, v.request_id);
    // Only a verdict that was sent closes the request; after a failed push it stays in the book
    // and goes out again at the next attach.
    book.remove(v.request_id);
  } else {
    logf("delivering %d chars for reply %s", d.text.size(), d.reply_id);
    if (auto st = server.Channel(d.text, channelMeta(d)); !st) {
      logf("pushing into the session failed: %v", st.error());
      return;
    }
  }
  // The acknowledgement uses the background context, so cancelling the relay after the push does
  // not suppress it; the client's own limit still applies.
  protocol::MCPAck ack{.reply_id = d.reply_id, .session_id = session};
  if (auto st = client::Call(c, base::Context::Background(), "POST", "/mcp/ack", ack); !st) {
    logf("acknowledging %s failed: %v", d.reply_id, st.error().Message());
  }
}

// Blocks its caller through the attempts and uses a client of its own with a short limit. It does
// not depend on a relay's context, so a replacement does not interrupt it.
void relay::RelayPermission(const PermissionPrompt& p, bool resend) {
  protocol::PermissionRequest req;
  req.session_id = session;
  req.claude_pid = static_cast<int>(agentPID());
  req.pid = static_cast<int>(::getpid());
  req.request_id = p.request_id;
  req.tool_name = p.tool_name;
  req.description = p.description;
  req.input_preview = p.input_preview;
  req.resend = resend;
  client::Client c = unixClient(socket, kRelayAttemptLimit);
  for (int attempt = 1; attempt <= kRelayAttempts; ++attempt) {
    auto st = client::Call(c, base::Context::Background(), "POST", "/mcp/permission", req);
    if (st) {
      logf("permission request %s relayed to the daemon", p.request_id);
      return;
    }
    logf("relaying permission request %s failed (attempt %d): %v", p.request_id, attempt, st.error().Message());
    sleepFor(base::Context::Background(), std::chrono::seconds(attempt));
  }
}

// The answer is ignored, since the process is about to end and could not act on a failure.
void relay::Detach() {
  protocol::Attach a;
  a.session_id = session;
  a.pid = static_cast<int>(::getpid());
  a.claude_pid = static_cast<int>(agentPID());
  (void)client::Call(unixClient(socket, kDetachLimit), base::Context::Background(), "POST", "/mcp/detach", a);
}

}  // namespace pellora::mcp
