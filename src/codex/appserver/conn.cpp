// The connection to the app-server and its JSON-RPC framing: requests
// numbered from 1 per connection, replies matched by the exact text of
// their id, every other message handed to the one reader. There is no
// "jsonrpc" member in either direction.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/path.h"
#include "codex/appserver/internal.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/server.h"
#include "net/websocket.h"

namespace pellora::appserver {

namespace {

// These texts are the identity of the three errors as well as their messages: chainHasSentinel
// compares them whole, so they must stay different from one another.
constexpr std::string_view kNotConnectedText = "not connected to the Codex app-server";
constexpr std::string_view kNoActiveTurnText = "no active turn to interrupt";
constexpr std::string_view kRequestGoneText = "that request is no longer waiting";
// The cause an RPCError carries, so that it can be told from other errors
// whose text is the same: its message is this prefix and the code.
constexpr std::string_view kRPCMarker = "\x01rpc error ";

// A link matches only if it has the exact text, the right kind and no cause of its own. "no active
// turn to interrupt: gone" fails at the first link, but matches once the walk reaches the bare
// sentinel it wraps.
bool chainHasSentinel(const base::Error& err, std::string_view text) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == text && e->Kind() == base::ErrorKind::kUnavailable && e->Cause() == nullptr) return true;
  }
  return false;
}

// The server's message becomes the visible error and the code is kept one link below. With code 7
// and message "busy", the error reads "busy" and its cause is the marker followed by "7".
// AsRPCError undoes this.
base::Error rpcErrorOf(const json::Value& obj) {
  RPCError e;
  if (const json::Value* c = member(obj, "code"); c && c->is_number()) e.Code = c->get<std::int64_t>();
  e.Message = strOf(member(obj, "message"));
  return base::Error::Wrapping(e.Message, base::Error(std::string(kRPCMarker) + std::to_string(e.Code),
                                                       base::ErrorKind::kInvalid));
}

}  // namespace

base::Error ErrNotConnected() { return base::Error(std::string(kNotConnectedText), base::ErrorKind::kUnavailable); }
base::Error ErrNoActiveTurn() { return base::Error(std::string(kNoActiveTurnText), base::ErrorKind::kUnavailable); }
base::Error ErrRequestGone() { return base::Error(std::string(kRequestGoneText), base::ErrorKind::kUnavailable); }
bool IsNotConnected(const base::Error& err) { return chainHasSentinel(err, kNotConnectedText); }
bool IsErrNoActiveTurn(const base::Error& err) { return chainHasSentinel(err, kNoActiveTurnText); }
bool IsRequestGone(const base::Error& err) { return chainHasSentinel(err, kRequestGoneText); }

// Looks one link ahead, because the server's message sits on the link just above the marker. Text
// added by outer wrappers is left out: for "review/start: busy" the Message returned is "busy".
std::optional<RPCError> AsRPCError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const base::Error* cause = e->Cause();
    if (cause != nullptr && cause->Message().starts_with(kRPCMarker)) {
      RPCError out;
      out.Message = e->Message();
      out.Code = std::strtoll(cause->Message().c_str() + kRPCMarker.size(), nullptr, 10);
      return out;
    }
  }
  return std::nullopt;
}

// Judged by the server's wording, not by its code, so a change of wording there would break it.
// Errors that did not come from the server never match, whatever their text; for our own sentinel
// use IsErrNoActiveTurn.
bool IsNoActiveTurn(const base::Error& err) {
  auto rpc = AsRPCError(err);
  return rpc && (rpc->Message.find("no active turn") != std::string::npos ||
                 rpc->Message.find("expected active turn id") != std::string::npos);
}

base::Result<std::string> CodexHome() {
  // A variable that is set but empty counts as unset and falls through to the home folder.
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0') {
    auto abs = base::Abs(env);
    if (!abs) return base::Fail(abs.error());
    return *abs;
  }
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return base::Join(*home, ".codex");
}

std::string SocketPathOf(const std::string& codex_home) {
  return base::Join(base::Join(codex_home, "app-server-control"), "app-server-control.sock");
}

bool Listening(const std::string& path) {
  return static_cast<bool>(net::ProbeUnix(path, base::seconds(1)));
}

// Up to 13 characters are kept whole; from 14 on only the last 12 remain. The result can be shared
// by different ids, so it suits messages, not lookups.
std::string shortID(std::string_view id) {
  if (id.size() <= 13) return std::string(id);
  return std::string(id.substr(id.size() - 12));
}

std::string requestKey(std::string_view thread_id, const json::Value& id) {
  std::string text;
  // Numbers go through a double, so 5 and 5.0 give the same key, and so do whole numbers too large
  // for a double to tell apart. A string id keeps its JSON quotes, so "5" and 5 stay different.
  if (id.is_number()) {
    auto f = json::FormatFloat(id.get<double>());
    text = f ? *f : id.dump();
  } else if (auto m = json::Marshal(id); m) {
    text = *m;
  }
  return std::string(thread_id) + "#" + text;
}

// Must give the same text as std::to_string in conn::call, or replies are not matched. Unsigned is
// tested first because such values also count as integers and the largest do not fit in int64.
// Strings, fractions and null give "", which no call registers, so read drops those replies.
std::string replyKey(const json::Value& id) {
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return "";
}

// The pointer leads into obj and is good only while obj lives unchanged. A key that is present
// with null gives a pointer to that null, not nullptr.
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string strOf(const json::Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// Stricter than strOf: a missing or null member is empty, but one of another type is an error.
base::Result<std::string> strMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into Go struct field .%s of type string",
                                    std::string(v->type_name()), key),
                      base::ErrorKind::kInvalid);
  }
  return v->get<std::string>();
}

base::Result<rpcMessage> decodeMessage(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  auto unreadable = [](const base::Error& e) {
    return base::Fail(base::Error::Wrapping("unreadable message: " + e.Message(), e));
  };
  if (!parsed) return unreadable(parsed.error());
  // The document is moved to its shared home before any pointer into it is taken. The message
  // holds that share, so its id, params, result and error stay valid when it is moved between
  // threads.
  auto doc = std::make_shared<const json::Value>(std::move(*parsed));
  if (!doc->is_object()) {
    return unreadable(base::Error(base::Sprintf("json: cannot unmarshal %s into Go value of type appserver.rpcMessage",
                                                std::string(doc->type_name()))));
  }
  rpcMessage m;
  m.doc = doc;
  auto method = strMember(*doc, "method");
  if (!method) return unreadable(method.error());
  m.method = *method;
  // A null id still counts as present, whereas null params, result or error count as missing. A
  // reply with "error": null is therefore a success.
  if (const json::Value* id = member(*doc, "id"); id != nullptr) {
    m.hasID = true;
    m.id = id;
  }
  if (const json::Value* p = member(*doc, "params"); p != nullptr && !p->is_null()) m.params = p;
  if (const json::Value* r = member(*doc, "result"); r != nullptr && !r->is_null()) m.result = r;
  if (const json::Value* e = member(*doc, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) {
      return unreadable(base::Error(base::Sprintf(
          "json: cannot unmarshal %s into Go struct field rpcMessage.error of type appserver.rpcError",
          std::string(e->type_name()))));
    }
    m.error = e;
  }
  return m;
}

namespace {

// The socket's folder must be ours and closed to others, so that nobody
// else can put a server of their own in Codex's place.
base::Status checkFolder(const std::string& path) {
  std::string dir = base::Dir(path);
  struct stat st {};
  // stat follows symbolic links, so the owner and mode tested are those of the folder the path
  // leads to.
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Sprintf("refusing %s: its folder belongs to user %d, not to this daemon's user %d", path,
                                    static_cast<int>(st.st_uid), static_cast<int>(::geteuid())),
                      base::ErrorKind::kPermission);
  }
  // Only the write bits matter here: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Sprintf("refusing %s: its folder can be written by other users (mode %#o)", path,
                                    static_cast<int>(st.st_mode & 07777)),
                      base::ErrorKind::kPermission);
  }
  return {};
}

}  // namespace

// With check_owner the folder is tested before connecting and the server's user after it; without
// it both tests are skipped.
base::Result<std::shared_ptr<conn>> conn::dial(const base::Context& ctx, const std::string& path, bool check_owner) {
  if (check_owner) {
    if (auto ok = checkFolder(path); !ok) return base::Fail(ok.error());
  }
  net::DialOptions options;
  options.unix_socket = path;
  options.websocket.read_limit = 0;  // messages of any size
  auto ws = net::DialWebSocket(ctx, "ws://localhost/", options);
  if (!ws) return base::Fail(ws.error());
  if (check_owner) {
    auto uid = (*ws)->PeerUid();
    // A user id that can't be read is refused just like a wrong one.
    if (!uid || *uid != static_cast<unsigned>(::geteuid())) {
      (*ws)->CloseNow();
      return base::Fail(base::Sprintf("refusing %s: the server there runs as user %s, not as this daemon's user %d",
                                      path, uid ? std::to_string(*uid) : std::string("unknown"),
                                      static_cast<int>(::geteuid())),
                        base::ErrorKind::kPermission);
    }
  }
  return std::make_shared<conn>(std::move(*ws));
}

// closedCtx starts from the background context, not from the one given to dial, so a time limit on
// dialling does not end the connection later.
conn::conn(std::unique_ptr<net::WebSocket> w) : ws(std::move(w)), closedCtx(base::Context::Background().WithCancel()) {}

conn::~conn() { close(); }

base::Status conn::sendText(const base::Context& ctx, const std::string& text) {
  return ws->Write(ctx, text, net::MessageKind::kText, base::Duration::zero());
}

base::Status conn::send(const base::Context& ctx, const json::Value& message) {
  auto text = json::Marshal(message);
  if (!text) return base::Fail(text.error());
  return sendText(ctx, *text);
}

// The reply is delivered by read, so another thread must be running read meanwhile. Called from
// the reader's own thread, this would wait until ctx ends.
base::Status conn::call(const base::Context& ctx, const std::string& method, const json::Value& params,
                        json::Value* result) {
  const std::int64_t id = ++nextID;
  const std::string key = std::to_string(id);
  // Shared, because read may still be filling the slot after this call has given up and returned.
  auto s = std::make_shared<slot>();
  {
    // Registered before sending, since the reply can arrive before send returns.
    std::lock_guard lock(mu);
    pending[key] = s;
  }
  // Runs on every way out, a failed send or a timeout included, so no entry is left behind and a
  // late reply is dropped. If read has already taken the entry, the erase does nothing.
  struct unregister {
    conn* c;
    const std::string& key;
    ~unregister() {
      std::lock_guard lock(c->mu);
      c->pending.erase(key);
    }
  } cleanup{this, key};

  json::Value request = json::Value::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = params;
  if (auto sent = send(ctx, request); !sent) return sent;

  // Takes the slot's lock before notifying. Otherwise a cancel could fall between the waiter's
  // test and its sleep, and the wake-up would be lost.
  auto wake = [s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  };
  // Both hooks are set before the slot is locked, because wake takes the same lock.
  base::ScopedOnDone onCtx(ctx, wake);
  base::ScopedOnDone onClosed(closedCtx, wake);
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->reply.has_value() || ctx.Done() || closedCtx.Done(); });
  // A reply that has arrived wins even if ctx ended at the same moment. Without one, the caller's
  // own cancel is reported ahead of a closed connection.
  if (!s->reply) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
    base::Error cause("closed");
    {
      // Here mu is taken while the slot's lock is held. Code that holds mu must therefore never
      // wait for a slot's lock, or the two can deadlock.
      std::lock_guard errLock(mu);
      if (err) cause = *err;
    }
    return base::Fail(base::Errorf("%s: connection closed: %w", method, cause));
  }
  rpcMessage reply = std::move(*s->reply);
  lock.unlock();
  if (reply.error != nullptr) return base::Fail(rpcErrorOf(*reply.error));
  // Copied, because the value lives in the reply's document, which goes away on return. With no
  // result, *result is left as it was.
  if (result != nullptr && reply.result != nullptr) *result = *reply.result;
  return {};
}

// Replies are settled inside the loop and do not return. A read error ends the connection, while a
// message that can't be decoded comes back with its raw text and leaves the connection open, so
// the caller can go on reading.
conn::incoming conn::read(const base::Context& ctx) {
  for (;;) {
    auto m = ws->Read(ctx);
    if (!m) {
      fail(m.error());
      return incoming{{}, "", m.error()};
    }
    auto msg = decodeMessage(m->data);
    if (!msg) return incoming{{}, std::move(m->data), msg.error()};
    // The method is what decides: {"id":3,"method":"x"} goes to the caller even if a call numbered
    // 3 is waiting, while {"id":3,"result":{}} is a reply.
    if (!msg->method.empty() || !msg->hasID) return incoming{std::move(*msg), "", std::nullopt};
    std::shared_ptr<slot> s;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(replyKey(*msg->id));
      if (it != pending.end()) {
        s = it->second;
        // Taken out at once, so a second reply with the same id finds nothing and is ignored.
        pending.erase(it);
      }
    }
    // By now mu is released, as the lock order in call requires.
    if (s) {
      std::lock_guard lock(s->mu);
      s->reply = std::move(*msg);
      s->cv.notify_all();
    }
  }
}

void conn::fail(base::Error e) {
  {
    std::lock_guard lock(mu);
    if (err) return;  // the first failure wins
    err = std::move(e);
  }
  // Cancelled after err is stored, so that woken calls find the cause, and outside mu, because the
  // hooks take slot locks that a waiting call may hold while it wants mu.
  closedCtx.Cancel();
}

void conn::close() {
  // Recorded before the socket is shut, so that waiting calls report "closed" and not the read
  // error the shutdown brings about. If the connection had already failed, the earlier cause
  // stays.
  fail(base::Error("closed"));
  ws->CloseNow();
}

}  // namespace pellora::appserver
