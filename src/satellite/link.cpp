// The satellite's link to the hub: dialling with back-off, the handshake,
// the reader and what it does with each frame, pings, `alive` reports,
// desk answers, interrupts and the hub's answer style.
#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/taskgroup.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "desk/desk.h"
#include "harness/set.h"
#include "json/record.h"
#include "mux/mux.h"
#include "net/server.h"
#include "net/websocket.h"
#include "pairing/tailnet.h"
#include "proc/proc.h"
#include "satellite/satellite.h"

namespace pellora::satellite {
namespace {

constexpr base::Duration kDialLimit = base::seconds(10);
constexpr base::Duration kFrameWrite = base::seconds(30);
constexpr base::Duration kPingEvery = base::seconds(10);
constexpr base::Duration kPingLimit = base::seconds(10);
// A link that lasted longer than this resets the back-off. The time is counted from the start of
// the dial.
constexpr base::Duration kLongLink = base::seconds(60);
constexpr base::Duration kFirstWait = base::seconds(1);
constexpr base::Duration kStopDoubling = base::seconds(30);

// The frame's text for the link, once it is known to fit.
base::Result<std::string> encodeFrame(const protocol::LinkFrame& f) {
  // Checked before encoding, so an oversized frame is refused with a readable error and never
  // reaches the socket.
  if (auto st = Satellite::fitsLink(f); !st) return base::Fail(st.error());
  return json::Encode(f);
}

// Does not take writeMu, so it suits only the hello, which goes out before `conn` is published and
// other threads can write. Later frames go through send.
base::Status writeFrame(const base::Context& ctx, net::WebSocket& conn, const protocol::LinkFrame& f) {
  auto text = encodeFrame(f);
  if (!text) return base::Fail(text.error());
  return conn.Write(ctx, *text, net::MessageKind::kText, kFrameWrite);
}

// A broken connection and a frame that does not decode both come back as errors, and connect ends
// the link on either.
base::Result<protocol::LinkFrame> readFrame(const base::Context& ctx, net::WebSocket& conn) {
  auto m = conn.Read(ctx);
  if (!m) return base::Fail(m.error());
  return json::Decode<protocol::LinkFrame>(m->data);
}

// The host of a ws:// or wss:// URL, without brackets or port.
std::string urlHost(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user part, so an '@' inside a password does not end up in the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets are handled before the port is cut, because an IPv6 address has colons of its own:
  // "[::1]:8080" gives "::1".
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

}  // namespace

// Returns the reason for refusing, or "" when the hub may be dialled. connect asks before it
// dials, so a refused hub is never sent the credential.
std::string Satellite::refuseHub(const std::string& hub) {
  std::string lower = base::ToLower(hub);
  bool tls = base::HasPrefix(lower, "wss://");
  if (!tls && !base::HasPrefix(lower, "ws://")) return "the hub must be a ws:// or wss:// URL";
  std::string host = urlHost(hub);
  // Stands before the TLS exit so that it holds for both schemes. It also means the unspecified
  // addresses never reach the loopback check below, which would accept them.
  if (host == "0.0.0.0" || host == "::") return "the hub's address names no machine";
  // Over TLS the credential goes only to a peer whose certificate names the
  // hub's host.
  if (tls) return "";
  if (host == "localhost" || net::IsLoopbackOrUnspecifiedIP(host) || pairing::IsTailnetIP(host)) return "";
  return "ws:// would send the link credential in the clear to " + host +
         "; use wss://, or an address on this machine or the tailnet";
}

// For logs: drops the query, the fragment and the user part. After the scheme, "u:pw@hub/link?k=1"
// becomes "hub/link".
std::string Satellite::shownHub(const std::string& hub) {
  std::string shown = hub.substr(0, hub.find_first_of("?#"));
  std::size_t scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  std::size_t start = scheme + 3;
  std::size_t end = shown.find('/', start);
  // The search stops at the first slash after the host, so an '@' in the path is not taken for the
  // end of a user part.
  std::size_t at = shown.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= start) shown.erase(start, at + 1 - start);
  return shown;
}

// `body_to_come` counts bytes of a body the frame does not hold yet, so a request can be refused
// before its body is added. A frame of exactly the limit still fits.
base::Status Satellite::fitsLink(const protocol::LinkFrame& f, std::size_t body_to_come) {
  auto length = protocol::EncodedLength(f, body_to_come);
  if (!length) return base::Fail(length.error());
  if (*length <= protocol::kLinkReadLimit) return {};
  return base::Fail(base::Error(base::Sprintf("the request is %d bytes once encoded for the link, and the hub "
                                              "reads at most %d bytes in one message",
                                              *length, protocol::kLinkReadLimit),
                                base::ErrorKind::kInvalid));
}

// From 1 s the waits run 1, 2, 4, 8, 16, 32 and then stay at 32: 16 is still under the 30 s mark
// and doubles once more.
base::Duration Satellite::nextWait(base::Duration wait) { return wait < kStopDoubling ? wait * 2 : wait; }

void Satellite::linkLoop(const base::Context& ctx) {
  base::Duration wait = kFirstWait;
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    base::Status st = connect(ctx);
    // Comes before the logging, so that a shutdown is not reported as a lost link.
    if (ctx.Done()) return;
    if (std::chrono::steady_clock::now() - started > kLongLink) wait = kFirstWait;
    // Dial errors name the URL: shown without what it may carry of a secret.
    std::string why = base::ReplaceAll(st ? "the link ended" : st.error().Message(), hub, shownHub(hub));
    logf("link to hub: %s; retrying in %v", why, wait);
    // The two waits answer in opposite senses: `pause` returns false to stop, WaitFor returns true
    // when the context has ended.
    if (pause ? !pause(ctx, wait) : ctx.WaitFor(wait)) return;
    wait = nextWait(wait);
  }
}

// Runs one link from dial to loss and returns only with an error. The guards unwind in reverse
// order: the pinger is stopped and joined, then `conn` is cleared and the waiting queues are
// closed, and last the socket is closed. A guard added here must keep to that order.
base::Status Satellite::connect(const base::Context& ctx) {
  if (std::string why = refuseHub(hub); !why.empty()) return base::Fail(why);
  // Without a usable credential the hub would refuse the link; an unusable
  // one is never sent.
  if (cfg.LinkKey.empty()) return base::Fail(cfg.LinkKeyProblem);
  net::DialOptions options;
  options.header.Set("Authorization", "Bearer " + cfg.LinkKey);
  options.websocket.read_limit = protocol::kLinkReadLimit;
  // Bounds the dial alone; the frames that follow run under `ctx`.
  base::Context dialCtx = ctx.WithTimeout(kDialLimit);
  auto dialled = net::DialWebSocket(dialCtx, hub, options);
  dialCtx.Cancel();
  if (!dialled) return base::Fail(dialled.error());
  // Shared because send copies the pointer and may still be writing when this function returns.
  std::shared_ptr<net::WebSocket> ws = std::move(*dialled);
  struct Closer {
    std::shared_ptr<net::WebSocket> ws;
    ~Closer() { ws->CloseNow(); }
  } closer{ws};

  protocol::LinkFrame hello;
  hello.type = "hello";
  hello.host = cfg.HostName;
  hello.version = protocol::kLinkVersion;
  hello.roots = cfg.TranscriptRoots;
  if (auto st = writeFrame(ctx, *ws, hello); !st) return st;
  auto welcome = readFrame(ctx, *ws);
  if (!welcome) return base::Fail(base::Errorf("waiting for welcome: %w", welcome.error()));
  if (welcome->type != "welcome") return base::Fail(base::Sprintf("hub answered %q, not welcome", welcome->type));
  // The reset comes before the offsets, so that the hub's offsets are applied on top of the fresh
  // state.
  resetMirror();
  applyOffsets(welcome->offsets);
  {
    // `cwds` is emptied in the same locked step that publishes `conn`, so no thread that takes
    // `mu` sees the new link beside the old entries. Until this point send fails with "not
    // connected".
    std::lock_guard lock(mu);
    cwds.clear();
    conn = ws;
  }
  logf("linked to hub as %q", cfg.HostName);
  struct Unlinker {
    Satellite* s;
    ~Unlinker() {
      std::lock_guard lock(s->mu);
      s->conn.reset();
      // Responses arrive over this link alone, so nothing more can come for these queues.
      for (auto& [id, queue] : s->waiting) queue.Close();
      s->waiting.clear();
    }
  } unlinker{this};
  (void)sendAlive(ctx);

  // Ends with this link, while `ctx` lives on across reconnects. Tasks started below take it, so
  // their work stops with the link that asked for it.
  base::Context linkCtx = ctx.WithCancel();
  std::thread pinger([this, linkCtx, ws] {
    while (!linkCtx.WaitFor(kPingEvery)) {
      if (!ws->Ping(linkCtx, kPingLimit)) {
        // Closing the socket makes the read blocked in the loop below fail, which is how a failed
        // ping ends the link.
        ws->CloseNow();
        return;
      }
    }
  });
  // Cancels first, so that the join does not wait out a ping interval. Without the join,
  // destroying a running std::thread would terminate the process.
  struct Joiner {
    base::Context ctx;
    std::thread& t;
    ~Joiner() {
      ctx.Cancel();
      t.join();
    }
  } joiner{linkCtx, pinger};

  // The one reader of the socket, so nothing here may block for long: desk questions and
  // interrupts go to tasks. Frames of an unknown type are ignored.
  for (;;) {
    auto f = readFrame(linkCtx, *ws);
    if (!f) return base::Fail(f.error());
    if (f->type == "style") {
      takeStyle(*f);
    } else if (f->type == "welcome") {
      // A later welcome only updates the offsets; the mirror is not reset as it is at the start of
      // a link.
      applyOffsets(f->offsets);
    } else if (f->type == "desk_ask") {
      (void)tasks.Go([this, linkCtx, ask = *f] { answerDesk(linkCtx, ask); });
    } else if (f->type == "response") {
      std::optional<base::Chan<protocol::LinkFrame>> queue;
      {
        std::lock_guard lock(mu);
        // The entry is taken out with the first response, so a second one with the same id finds
        // no queue and is dropped.
        if (auto it = waiting.find(f->id); it != waiting.end()) {
          queue = it->second;
          waiting.erase(it);
        }
      }
      // Sent after `mu` is released and without blocking, so a slow receiver cannot hold up the
      // reader.
      if (queue) queue->TrySend(std::move(*f));
    } else if (f->type == "interrupt") {
      (void)tasks.Go([this, frame = *f] { interrupt(frame); });
    }
  }
}

void Satellite::interrupt(const protocol::LinkFrame& f) {
  // Only this machine's own running agents: any other pid is not the hub's
  // to end.
  std::vector<int> ours = harnesses ? harnesses->PIDs() : std::vector<int>{};
  // With no harnesses the list is empty and each request is ignored.
  if (std::find(ours.begin(), ours.end(), f.claude_pid) == ours.end()) {
    logf("interrupt: the hub named %d, which is none of this machine's agents; ignoring", f.claude_pid);
    return;
  }
  int ended = proc::EndForegroundTool(f.claude_pid, f.since);
  logf("interrupt: ended %d running command(s) of claude %d", ended, f.claude_pid);
}

// `mu` is held just long enough to copy the pointer, so a slow write does not block the reader or
// linked. If the link is replaced meanwhile, the frame goes to the old socket and not the new one.
base::Status Satellite::send(const base::Context& ctx, const protocol::LinkFrame& frame) {
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lock(mu);
    ws = conn;
  }
  if (!ws) return base::Fail("the hub is not connected");
  // Encoded before the writer is taken: other frames, the `alive` reports
  // among them, go on while a large one is encoded.
  auto text = encodeFrame(frame);
  if (!text) return base::Fail(text.error());
  // Lets one frame be written at a time, whichever thread sends it.
  std::lock_guard lock(writeMu);
  // A write given up half-way closes the connection, so a caller that goes
  // away must not cut one short: only the 30 s limit ends a write, and a
  // caller already gone sends nothing.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  return ws->Write(base::Context::Background(), *text, net::MessageKind::kText, kFrameWrite);
}

// True only for the moment of asking: the link may be gone by the time the caller sends.
bool Satellite::linked() {
  std::lock_guard lock(mu);
  return conn != nullptr;
}

namespace {

// A configured path wins and is returned unchecked. Next comes PATH, then a few usual install
// places, so a short PATH does not hide an installed zellij. Returns "" when none of them has it.
std::string zellijBinary(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (auto found = base::LookPath("zellij")) return *found;
  auto home = base::HomeDir();
  std::string nix = home ? base::Join(*home, ".nix-profile/bin/zellij") : ".nix-profile/bin/zellij";
  for (const std::string& p : {std::string("/opt/homebrew/bin/zellij"), std::string("/usr/local/bin/zellij"), nix,
                               std::string("/run/current-system/sw/bin/zellij")}) {
    if (auto info = base::Stat(p); info && !info->is_dir) return p;
  }
  return "";
}

}  // namespace

void Satellite::answerDesk(const base::Context& ctx, const protocol::LinkFrame& ask) {
  std::string zellij = zellijBinary(cfg.NewSessions.ZellijPath);
  // Captures the path by value and turns mux's clients into the protocol's type.
  desk::ClientLister lister = [zellij](const base::Context& c,
                                       const std::string& session) -> base::Result<std::vector<protocol::ZellijClient>> {
    auto clients = mux::ListClients(c, zellij, session);
    if (!clients) return base::Fail(clients.error());
    std::vector<protocol::ZellijClient> out;
    for (const auto& cl : *clients) {
      protocol::ZellijClient z;
      z.id = cl.ID;
      z.pane = cl.Pane;
      out.push_back(z);
    }
    return out;
  };
  protocol::LinkFrame answer;
  answer.type = "desk";
  // Echoes the question's id so that the hub can match the answer to it.
  answer.id = ask.id;
  answer.desk = desk::Collect(ctx, ask.sessions, lister);
  // `ctx` belongs to the link that asked. If that link has ended, send refuses, so an old answer
  // does not go out on a newer link.
  if (auto st = send(ctx, answer); !st) logf("desk: answering the hub: %v", st.error());
}

base::Status Satellite::sendAlive(const base::Context& ctx) {
  protocol::LinkFrame f;
  f.type = "alive";
  // Without harnesses the report still goes out, with an empty list.
  if (harnesses) f.pids = harnesses->PIDs();
  std::sort(f.pids.begin(), f.pids.end());
  return send(ctx, f);
}

// Keeps running while there is no link: the send then fails at once and the result is dropped.
// connect sends a report of its own after linking, so the hub need not wait for the next round.
void Satellite::aliveLoop(const base::Context& ctx) {
  while (!ctx.WaitFor(aliveEvery)) (void)sendAlive(ctx);
}

// Runs on the reader itself, so style frames are taken in the order they arrive. An empty text
// means the default style: the path stays empty and an existing answer-style.md is left where it
// is.
void Satellite::takeStyle(const protocol::LinkFrame& f) {
  std::string path;
  if (!f.style_text.empty()) {
    path = base::Join(base::Dir(cfg.ConfigPath), "answer-style.md");
    auto current = base::ReadFile(path);
    if (!current || *current != f.style_text) {
      // The text is written before the settings name its path, and a failure returns early, so the
      // settings never point to a text that was not saved.
      if (auto st = config::WriteFileAtomic(path, f.style_text, 0600); !st) {
        logf("style: %v", st.error());
        return;
      }
    }
  }
  config::AnswerStyle wanted;
  wanted.Enabled = f.style_enabled;
  wanted.Projects = f.style_projects;
  wanted.Path = path;
  // Skips rewriting settings that already match. A changed text under the same path has been
  // written by now, so nothing more is needed.
  if (auto now = config::ReadAnswerStyle(cfg.ConfigPath); now && *now == wanted) return;
  if (auto st = const_cast<config::Resolved&>(cfg).SetAnswerStyle(wanted); !st) {
    logf("style: %v", st.error());
    return;
  }
  logf("style: took the hub's answer style (%s)", f.style_text.empty() ? "the default" : "edited");
}

}  // namespace pellora::satellite
