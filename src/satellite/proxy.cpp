// The satellite's local API: its agents' hooks and MCP servers and the
// command line call the usual socket; GET /health is answered here and
// every other request is carried to the hub and its answer written back.
#include <sys/stat.h>

#include <re2/re2.h>

#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "harness/set.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "proc/proc.h"
#include "protocol/hook.h"
#include "protocol/uploads.h"
#include "satellite/satellite.h"

namespace pellora::satellite {
namespace {

// listen refuses a path of this many bytes or more, so 103 is the longest that passes; a 104-byte
// socket address field then still has room for the closing zero.
constexpr std::size_t kMaxSocketPath = 104;
constexpr base::Duration kProbeLimit = base::milliseconds(250);
// 720 hours is 30 days, counted from a picture's modification time.
constexpr base::Duration kUploadsKept = base::hours(720);
constexpr std::string_view kRefusal = "pellora satellite: ";

// The body's top-level JSON object, else an empty object.
json::Value topLevel(const std::string& body) {
  // Text that doesn't open with a brace is never parsed, and a failed parse falls through to the
  // empty object, so callers can look up members without checking first.
  if (base::HasPrefix(base::TrimSpace(body), "{")) {
    if (auto parsed = json::Parse(body); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return json::Value::object();
}

// The number member `key` as a whole number above 0, else 0.
std::int64_t positive(const json::Value& top, const char* key) {
  auto it = top.find(key);
  if (it == top.end() || !it->is_number()) return 0;
  auto n = static_cast<std::int64_t>(it->get<double>());
  // An integer is read again as one, because a double holds whole numbers exactly only up to 2^53.
  // A fraction keeps the truncated value: 12.9 gives 12, and 0.5 gives 0, which counts as absent.
  if (it->is_number_integer()) n = it->get<std::int64_t>();
  return n > 0 ? n : 0;
}

void writeJSON(net::ResponseWriter& w, const json::Value& v) {
  auto text = json::Marshal(v);
  if (text) net::WriteJSON(w, *text);
}

}  // namespace

// Claims the socket path for this process. A file already there is probed: if something answers,
// the call fails and leaves it alone; otherwise it is taken as left over and removed, since
// binding to an existing path fails.
base::Result<net::Listener> Satellite::listen(const std::string& socket_path) {
  if (socket_path.size() >= kMaxSocketPath) {
    return base::Fail(base::Sprintf("socket path is %d bytes and the limit is 104: %s", socket_path.size(), socket_path));
  }
  // Lstat also sees a symbolic link whose target is gone, which would block the bind just the
  // same.
  if (base::Lstat(socket_path)) {
    if (net::ProbeUnix(socket_path, kProbeLimit)) {
      return base::Fail(base::Sprintf("a pellora daemon is already listening on %s", socket_path));
    }
    if (auto st = base::Remove(socket_path); !st) return base::Fail(st.error());
  }
  auto l = net::ListenUnix(socket_path, true);
  if (!l) return base::Fail(l.error());
  if (auto st = base::Chmod(socket_path, 0600); !st) return base::Fail(st.error());
  (void)config::LinkLegacySocket(socket_path);
  return l;
}

void Satellite::serveLocal(net::ResponseWriter& w, net::ServerRequest& r) {
  if (r.path == "/health") {
    json::Value health = json::Value::object();
    health["ok"] = true;
    health["satellite"] = cfg.HostName;
    health["hub"] = shownHub(hub);
    health["linked"] = linked();
    writeJSON(w, health);
    return;
  }
  // /health has returned by now, so it answers with or without a link.
  if (refuseUnlinked(w, r)) return;
  json::Value top = topLevel(r.body);
  protocol::LinkFrame req;
  req.type = "request";
  // landPictures draws from the same counter; the id is the key in waiting that pairs an answer
  // with its request.
  req.id = ++nextID;
  req.method = r.method;
  req.url = r.request_uri;
  if (std::string type = r.header.Get("Content-Type"); !type.empty()) req.header["Content-Type"] = type;
  // Filled in before fitsLink, so the frame it measures already carries them.
  req.facts = facts(top);
  // A request too large for the link is the caller's to make smaller; it
  // is refused before its body is copied in.
  if (auto fits = fitsLink(req, r.body.size()); !fits) {
    net::HttpError(w, std::string(kRefusal) + fits.error().Message(), 413);
    return;
  }
  // The session's transcripts go out ahead of the request. A failed sync is not reported here: the
  // request is still tried, and roundTrip gives the error if the link is gone.
  flushFor(r.ctx, top);
  req.body.assign(r.body.begin(), r.body.end());
  auto answer = roundTrip(r.ctx, std::move(req));
  if (!answer) {
    // An answer of kind kInvalid is put down to the request (413); any other failure, such as a
    // dropped link or an ended context, becomes 503.
    int status = answer.error().Is(base::ErrorKind::kInvalid) ? 413 : 503;
    net::HttpError(w, std::string(kRefusal) + answer.error().Message(), status);
    return;
  }
  std::string body(answer->body.begin(), answer->body.end());
  if (r.path == "/mcp/wait" && answer->status == 200) body = landPictures(r.ctx, body);
  for (const auto& [name, value] : answer->header) w.Headers().Set(name, value);
  w.WriteHeader(answer->status);
  w.Write(body);
}

// True means the 503 has been written and the caller must write nothing more.
bool Satellite::refuseUnlinked(net::ResponseWriter& w, const net::ServerRequest& r) {
  if (r.path == "/health" || linked()) return false;
  net::HttpError(w, std::string(kRefusal) + "the hub is not connected", 503);
  return true;
}

// Sends one request and blocks until its answer, the end of ctx or the loss of the link. mu is
// held only while waiting changes, never during send or Receive, so many requests can be in flight
// at once.
base::Result<protocol::LinkFrame> Satellite::roundTrip(const base::Context& ctx, protocol::LinkFrame frame) {
  base::Chan<protocol::LinkFrame> queue(1);
  std::uint64_t id = frame.id;
  {
    std::lock_guard lock(mu);
    // Registered before the send: an answer may arrive before send returns, and it needs an entry
    // to be matched with.
    waiting.emplace(id, queue);
  }
  auto forget = [&] {
    std::lock_guard lock(mu);
    waiting.erase(id);
  };
  if (auto st = send(ctx, frame); !st) {
    forget();
    return base::Fail(st.error());
  }
  auto answer = queue.Receive(ctx);
  if (answer) return std::move(*answer);
  // The caller gave up, so the entry goes and the hub is told to stop. The cancel frame uses a
  // background context because ctx has already ended.
  if (ctx.Done()) {
    forget();
    protocol::LinkFrame cancel;
    cancel.type = "cancel";
    cancel.id = id;
    (void)send(base::Context::Background(), cancel);
    return base::Fail(answer.error());
  }
  return base::Fail("the link to the hub dropped");
}

// Process ids mean something only on this machine, so they are resolved here and the results
// travel with the request. A missing or non-positive id leaves its field at the default.
protocol::ProcFacts Satellite::facts(const json::Value& top) {
  protocol::ProcFacts out;
  if (std::int64_t pid = positive(top, "pid"); pid > 0) out.parent_pid = static_cast<int>(proc::Parent(pid));
  if (std::int64_t agent = positive(top, "claude_pid"); agent > 0 && harnesses) {
    out.nested = harnesses->InsideAnother(static_cast<int>(agent));
  }
  return out;
}

// Fetches each picture the reply names into the local uploads folder and rewrites the reply to
// point there. A picture that fails is dropped from images, while its path in the text stays as
// the hub wrote it.
std::string Satellite::landPictures(const base::Context& ctx, const std::string& body) {
  auto reply = json::Decode<protocol::Deliver>(body);
  if (!reply) return body;
  // Only names of the form the hub gives uploads are fetched and written
  // here; in the text, a path of the hub's uploads folder ending in one.
  static const re2::RE2 uploadName{std::string(protocol::kUploadNamePattern)};
  // The name pattern loses its first and last characters so that it can sit inside this longer
  // one.
  static const re2::RE2 hubPicture{
      "(/\\S*/uploads/" +
      std::string(protocol::kUploadNamePattern.substr(1, protocol::kUploadNamePattern.size() - 2)) + ")"};
  std::vector<std::string> refs = reply->images;
  // input is a view into reply->text, so the search must finish before the loop below replaces
  // that text.
  re2::StringPiece input(reply->text);
  std::string match;
  while (re2::RE2::FindAndConsume(&input, hubPicture, &match)) refs.push_back(match);
  if (refs.empty()) return body;
  std::string folder = base::Join(cfg.StateDir, "uploads");
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    logf("pictures: %v", st.error());
    return body;
  }
  std::map<std::string, std::string> landed;  // hub path -> local path, "" when it did not land
  for (const std::string& ref : refs) {
    // A picture listed in images and also named in the text is fetched once; a failed one, stored
    // as "", is not retried.
    if (landed.count(ref)) continue;
    std::string name = base::Base(ref);
    if (!re2::RE2::FullMatch(name, uploadName)) {
      logf("pictures: refusing the hub's picture name %q", name);
      landed[ref] = "";
      continue;
    }
    protocol::LinkFrame fetch;
    fetch.type = "request";
    fetch.id = ++nextID;
    fetch.method = "GET";
    fetch.url = "/uploads/" + name;
    auto got = roundTrip(ctx, fetch);
    if (!got || got->status != 200) {
      logf("pictures: fetching %s from the hub failed (%v, status %d)", name,
           got ? base::Error("none") : got.error(), got ? got->status : 0);
      landed[ref] = "";
      continue;
    }
    std::string local = base::Join(folder, name);
    if (auto st = base::WriteFile(local, std::string(got->body.begin(), got->body.end()), 0600); !st) {
      logf("pictures: %v", st.error());
      landed[ref] = "";
      continue;
    }
    landed[ref] = local;
    reply->text = base::ReplaceAll(reply->text, ref, local);
  }
  std::vector<std::string> images;
  // Order is kept, and every ref here has an entry in landed because refs began as a copy of
  // images.
  for (const std::string& ref : reply->images) {
    if (!landed[ref].empty()) images.push_back(landed[ref]);
  }
  reply->images = images;
  auto encoded = json::Encode(*reply);
  return encoded ? *encoded : body;
}

// Lstat judges a symbolic link by its own age, not its target's. A folder that can't be listed, as
// before the first picture lands, means nothing to do.
void Satellite::pruneUploads() {
  std::string folder = base::Join(cfg.StateDir, "uploads");
  auto entries = base::ReadDir(folder);
  if (!entries) return;
  auto now = std::chrono::system_clock::now();
  for (const auto& e : *entries) {
    std::string path = base::Join(folder, e.name);
    auto info = base::Lstat(path);
    if (!info) continue;
    if (now - info->mod_time > kUploadsKept) (void)base::Remove(path);
  }
}

// harnesses may be null, and facts then skips the nested check; otherwise it is used while
// requests are served, so it must outlive the satellite.
Satellite::Satellite(const config::Resolved& cfg, base::LogFunc logf, const harness::Set* harnesses)
    : cfg(cfg), logf(std::move(logf)), harnesses(harnesses), hub(cfg.Hub) {}

// Waits on the member tasks, which is separate from the local vector of threads that Run joins
// itself.
Satellite::~Satellite() { tasks.Wait(); }

base::Status Satellite::Run(const base::Context& ctx) {
  // Listening comes first, so a second daemon on the same path fails before it prunes or starts
  // anything.
  auto l = listen(cfg.SocketPath);
  if (!l) return base::Fail(l.error());
  pruneUploads();
  auto router = std::make_shared<net::Router>();
  // Without a link a request is refused before its body is read, and again
  // by serveLocal should the link end meanwhile.
  (void)router->Handle("/", [this](net::ResponseWriter& w, net::ServerRequest& r) { serveLocal(w, r); },
                       {.body_limit = protocol::kLinkReadLimit,
                        .before_body = [this](net::ResponseWriter& w, const net::ServerRequest& r) {
                          (void)refuseUnlinked(w, r);
                        }});
  net::ServerOptions options;
  options.logf = logf;
  options.body_limit = protocol::kLinkReadLimit;
  auto server = std::make_shared<net::Server>(std::move(*l), router, options);
  base::Context run = ctx.WithCancel();
  std::vector<std::thread> tasks;
  // Serve blocks the calling thread, so this one waits for the end of run, whether from the
  // caller's ctx or from the Cancel below, and shuts the server down.
  tasks.emplace_back([run, server] {
    run.Wait();
    (void)server->Shutdown(base::seconds(2));
  });
  tasks.emplace_back([this, run] { linkLoop(run); });
  tasks.emplace_back([this, run] { mirrorLoop(run); });
  tasks.emplace_back([this, run] { aliveLoop(run); });
  logf("satellite %q listening on %s, reporting to %s", cfg.HostName, cfg.SocketPath, shownHub(hub));
  base::Status served = server->Serve();
  // Serve can also end by itself with an error; cancelling here ends the loops in that case too.
  run.Cancel();
  {
    std::shared_ptr<net::WebSocket> ws;
    {
      std::lock_guard lock(mu);
      // The pointer is copied under mu and closed after the lock is released; the copy keeps the
      // socket alive meanwhile.
      ws = conn;
    }
    if (ws) ws->CloseNow();
  }
  // The threads use this object, and destroying an unjoined std::thread ends the process, so all
  // are joined before Run returns.
  for (auto& t : tasks) t.join();
  (void)base::Remove(cfg.SocketPath);
  // kClosed is how an ordinary shutdown shows up, so it counts as success.
  if (!served && !served.error().Is(base::ErrorKind::kClosed)) return served;
  return {};
}

}  // namespace pellora::satellite
