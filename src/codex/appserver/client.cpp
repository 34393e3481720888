// The client's session with the app-server: dialling, the initialize
// handshake and its version check, the rescan ticker with idle release, the
// reconnection back-off, and the delivery of events to the Observer.
#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "base/taskgroup.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

namespace {

constexpr base::Duration kDialLimit = base::seconds(5);

const char* const kOptOut[] = {
    "item/commandExecution/outputDelta", "item/fileChange/outputDelta", "item/reasoning/summaryTextDelta",
    "item/reasoning/summaryPartAdded",   "item/reasoning/textDelta",    "command/exec/outputDelta",
    "process/outputDelta",
};

// A zero or negative value counts as unset, except for IdleRelease: there only zero takes the
// default, and a negative value stays, since releaseIdle reads it as switched off.
ClientOptions withDefaults(ClientOptions o) {
  if (o.ClientName.empty()) o.ClientName = "pellora";
  if (o.ClientVersion.empty()) o.ClientVersion = "dev";
  if (o.MinBackoff <= base::Duration::zero()) o.MinBackoff = base::milliseconds(250);
  if (o.MaxBackoff <= base::Duration::zero()) o.MaxBackoff = base::seconds(5);
  // Run caps the doubled wait at MaxBackoff, so it must not lie below the first wait: MinBackoff
  // of 10 s with MaxBackoff unset gives 5 s, raised here to 10 s.
  if (o.MaxBackoff < o.MinBackoff) o.MaxBackoff = o.MinBackoff;
  if (o.RescanInterval <= base::Duration::zero()) o.RescanInterval = base::seconds(15);
  if (o.CallTimeout <= base::Duration::zero()) o.CallTimeout = base::seconds(30);
  if (o.IdleRelease == base::Duration::zero()) o.IdleRelease = base::minutes(2);
  return o;
}

}  // namespace

// The Codex version in a user agent: "codex_cli_rs/0.155.1 (Linux ...)".
std::string versionOfUserAgent(const std::string& agent) {
  // The name before the slash may hold no space or slash, and the suffix ends at the first
  // character outside its class: "codex/0.155.1-alpha.2+x" gives "0.155.1-alpha.2+x", while "codex
  // 0.155.1" gives an empty string.
  static const re2::RE2 pattern(R"(^[^/\s]+/(\d+\.\d+\.\d+[0-9A-Za-z.\-+]*))");
  std::string v;
  if (!re2::RE2::PartialMatch(agent, pattern, &v)) return "";
  return v;
}

Client::Client(ClientOptions options)
    : opts(withDefaults(std::move(options))),
      schema([]() -> const Schema& {
        static const Schema embedded = EmbeddedSchema();
        return embedded;
      }()),
      queue(std::make_unique<eventQueue>()),
      tasks(std::make_unique<base::TaskGroup>()) {}

// Spawned tasks capture this, so they must end before the members go.
Client::~Client() { tasks->Wait(); }

void Client::spawn(std::function<void()> fn) { (void)tasks->Go(std::move(fn)); }

// Only queues the event, for Run's delivery thread to pass on, so callers may hold mu, as session
// and disconnected do, without the Observer running under it.
void Client::emit(Event ev) {
  if (ev.At.IsZero()) ev.At = base::Time::Now();
  queue->push(std::move(ev));
}

bool Client::once(const std::string& key) {
  std::lock_guard lock(mu);
  return logged.insert(key).second;
}

void Client::logOnce(const std::string& key, const std::string& line) {
  if (once(key)) logf("%s", line);
}

std::string Client::versionText() {
  std::lock_guard lock(mu);
  return version.empty() ? "of unknown version" : version;
}

Client::connRef Client::currentConn() {
  std::lock_guard lock(mu);
  return connected ? current : nullptr;
}

bool Client::Connected() {
  std::lock_guard lock(mu);
  return connected;
}

std::string Client::Version() {
  std::lock_guard lock(mu);
  return version;
}

std::vector<Thread> Client::Threads() {
  std::vector<Thread> out;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, st] : threads) out.push_back(st->snapshot());
  }
  std::sort(out.begin(), out.end(), [](const Thread& a, const Thread& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

std::optional<Thread> Client::ThreadOf(const std::string& thread_id) {
  std::lock_guard lock(mu);
  auto it = threads.find(thread_id);
  if (it == threads.end()) return std::nullopt;
  return it->second->snapshot();
}

// An exception leaving the delivery thread would end the whole process, so it is logged here and
// delivery goes on with the next event.
void Client::deliver(const Event& ev) {
  if (!opts.Observer_) return;
  try {
    opts.Observer_(ev);
  } catch (const std::exception& e) {
    logf("codex app-server: observer panicked on %s: %v", ev.Kind_, std::string(e.what()));
  } catch (...) {
    logf("codex app-server: observer panicked on %s: %v", ev.Kind_, std::string("unknown fault"));
  }
}

// Keeps one session at a time until ctx is done, and so always returns a failure, also after an
// ordinary stop.
base::Status Client::Run(const base::Context& ctx) {
  // The delivery task outlives the sessions, so that the last
  // "disconnected" still reaches the Observer.
  base::Context deliveryCtx = base::Context::Background().WithCancel();
  std::thread delivery([this, deliveryCtx] { queue->drain(deliveryCtx, [this](const Event& ev) { deliver(ev); }); });
  base::Duration backoff = opts.MinBackoff;
  std::string lastFailure;
  while (!ctx.Done()) {
    auto [established, err] = session(ctx);
    if (ctx.Done()) break;
    if (established) {
      // Failed attempts wait 250 ms, 500 ms, 1 s and so on up to 5 s with the defaults; an
      // established session starts that over and lets the same failure text be logged again.
      backoff = opts.MinBackoff;
      lastFailure.clear();
    } else {
      std::string text = err.Message().empty() ? "closed" : err.Message();
      if (text != lastFailure) {
        logf("codex app-server: cannot connect to %s: %s (retrying)", opts.SocketPath, text);
        lastFailure = text;
      }
    }
    if (ctx.WaitFor(backoff)) break;
    backoff = std::min(backoff * 2, opts.MaxBackoff);
  }
  // Tasks may still emit, so they end before the delivery thread is told to stop.
  tasks->Wait();
  deliveryCtx.Cancel();
  delivery.join();
  return base::Fail(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
}

// The flag is true once the handshake is complete, which is what makes Run reset its back-off; the
// error says why the session ended.
std::pair<bool, base::Error> Client::session(const base::Context& runCtx) {
  auto dialed = conn::dial(runCtx.WithTimeout(kDialLimit), opts.SocketPath, opts.CheckOwner);
  if (!dialed) return {false, dialed.error()};
  connRef c = *dialed;
  base::Context ctx = runCtx.WithCancel();
  struct ender {
    connRef c;
    base::Context ctx;
    ~ender() {
      c->close();
      ctx.Cancel();
    }
  } end{c, ctx};

  struct readerSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> err;
    bool done = false;
  };
  auto reader = std::make_shared<readerSlot>();
  std::thread readerTask([this, ctx, c, reader] {
    base::Status st = readLoop(ctx, c);
    std::lock_guard lock(reader->mu);
    reader->done = true;
    if (!st) reader->err = st.error();
    reader->cv.notify_all();
  });
  // Locals are destroyed in reverse order: this closes the connection to unblock the reader and
  // joins it, and only then does end cancel ctx, which the spawned tasks also hold.
  struct joiner {
    connRef c;
    std::thread& t;
    ~joiner() {
      c->close();
      t.join();
    }
  } joinReader{c, readerTask};

  json::Value params = {
      {"clientInfo", {{"name", opts.ClientName}, {"title", "Pellora"}, {"version", opts.ClientVersion}}},
      {"capabilities", {{"experimentalApi", false}, {"optOutNotificationMethods", json::Value::array()}}},
  };
  for (const char* m : kOptOut) params["capabilities"]["optOutNotificationMethods"].push_back(m);
  json::Value reply;
  // The reader must be running by now, since the reply reaches call through it.
  if (auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "initialize", params, &reply); !st) {
    return {false, base::Errorf("initialize: %w", st.error())};
  }
  if (auto st = c->sendText(ctx, R"({"method":"initialized"})"); !st) {
    return {false, base::Errorf("initialized: %w", st.error())};
  }
  std::string found = versionOfUserAgent(strOf(member(reply, "userAgent")));

  std::uint64_t myGen = 0;
  bool wasSynced = false;
  {
    // All of this changes under one lock, so others see either the old connection or the new. The
    // raised gen makes late work for an earlier connection recognisable to release and
    // disconnected.
    std::lock_guard lock(mu);
    myGen = ++gen;
    current = c;
    version = found;
    connected = true;
    wasSynced = synced;
    for (auto& [id, st] : threads) {
      st->followed = false;
      st->following = false;
      // Requests from the earlier connection may not be answered until they are sent again;
      // Respond refuses them meanwhile.
      for (const auto& [key, r] : st->pending) st->unconfirmed.insert(key);
    }
    Event ev;
    ev.Kind_ = kConnected;
    ev.Version = found;
    emit(std::move(ev));
  }
  std::string shown = found.empty() ? "of unknown version" : found;
  logf("codex app-server: connected to Codex %s at %s", shown, opts.SocketPath);
  if (found != kCodexVersion) {
    logOnce("version:" + found,
            base::Sprintf("codex app-server: Codex %s is not %s, the version Pellora was checked against; anything "
                          "unfamiliar it sends is logged once and ignored",
                          shown, kCodexVersion));
  }

  rescan(ctx, c, myGen, !wasSynced);

  // Cancelling runCtx does not itself wake the wait below. Taking the reader's mutex keeps the
  // notification from falling between the predicate's check and the sleep.
  base::ScopedOnDone wakeAtEnd(runCtx, [reader] {
    std::lock_guard lock(reader->mu);
    reader->cv.notify_all();
  });
  base::Error why("closed");
  for (;;) {
    std::unique_lock lock(reader->mu);
    bool ended = reader->cv.wait_for(lock, opts.RescanInterval, [&] { return reader->done || runCtx.Done(); });
    if (reader->done) {
      why = reader->err.value_or(base::Error("closed"));
      break;
    }
    if (runCtx.Done()) {
      why = runCtx.Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled));
      break;
    }
    lock.unlock();
    (void)ended;
    // Unsubscribing may wait up to CallTimeout for a thread, so the work runs as a task while this
    // loop keeps watching the reader.
    spawn([this, ctx, c, myGen] {
      releaseIdle(ctx, c, myGen);
      rescan(ctx, c, myGen, false);
    });
  }
  disconnected(myGen, why);
  return {true, why};
}

// Does nothing when a newer connection has taken over. The threads stay in the map with only their
// followed mark cleared, so Threads still lists them.
void Client::disconnected(std::uint64_t g, const std::optional<base::Error>& err) {
  std::lock_guard lock(mu);
  if (gen != g) return;
  connected = false;
  current = nullptr;
  for (auto& [id, st] : threads) st->followed = false;
  Event ev;
  ev.Kind_ = kDisconnected;
  ev.Err = err;
  emit(std::move(ev));
  logf("codex app-server: disconnected: %s", err ? err->Message() : std::string("closed"));
}

// Picks the idle threads under mu but releases them after unlocking, because release takes mu
// itself and waits for a reply.
void Client::releaseIdle(const base::Context& ctx, const connRef& c, std::uint64_t g) {
  if (opts.IdleRelease < base::Duration::zero()) return;
  base::Time now = base::Time::Now();
  std::vector<std::string> idle;
  {
    std::lock_guard lock(mu);
    for (auto& [id, st] : threads) {
      // Activity or an open request clears the quiet time, and the first quiet tick sets it: with
      // the default 15 s and 2 minutes, a thread goes about eight ticks after it was first found
      // quiet.
      if (st->status.Type == "active" || !st->pending.empty()) {
        st->quietSince = base::Time();
      } else if (st->quietSince.IsZero()) {
        st->quietSince = now;
      }
      if (st->followed && !st->quietSince.IsZero() && now.Sub(st->quietSince) >= opts.IdleRelease) idle.push_back(id);
    }
  }
  for (const auto& id : idle) {
    if (auto st = release(ctx, c, g, id); !st && !ctx.Done()) logf("codex app-server: %v", st.error());
  }
}

base::Status Client::release(const base::Context& ctx, const connRef& c, std::uint64_t g, const std::string& id) {
  {
    std::lock_guard lock(mu);
    auto it = threads.find(id);
    // Looked at again, as the thread may have been released or the connection replaced since it
    // was picked. That counts as success, with nothing sent.
    if (it == threads.end() || !it->second->followed || gen != g) return {};
    it->second->followed = false;
    it->second->released = true;
    it->second->quietSince = base::Time();
  }
  json::Value reply;
  if (auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "thread/unsubscribe", {{"threadId", id}}, &reply); !st) {
    return base::Fail(base::Errorf("unsubscribing from thread %s: %w", shortID(id), st.error()));
  }
  logf("codex app-server: let go of idle thread %s (%s), until its next turn", shortID(id),
       strOf(member(reply, "status")));
  return {};
}

// The connection and gen are read under one lock so that they belong together. Without a
// connection nothing is sent and this succeeds.
base::Status Client::Release(const base::Context& ctx, const std::string& thread_id) {
  connRef c;
  std::uint64_t g = 0;
  {
    std::lock_guard lock(mu);
    c = connected ? current : nullptr;
    g = gen;
  }
  if (!c) return {};
  return release(ctx, c, g, thread_id);
}

}  // namespace pellora::appserver
