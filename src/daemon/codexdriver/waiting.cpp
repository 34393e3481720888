// Codex's open requests as the session's waiting state: the earliest open
// request of a session's threads (its subagents' included) is shown, with
// its prompt or questions, and a state this driver set is cleared once
// Codex has nothing open. Every decision is taken again inside the
// registry's update, so a state another road set meanwhile is respected.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "codex/appserver/appserver.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/daemon.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

// Time given after a connection or a newly appeared thread before its waits are synced; the sync
// reads the client's threads and pending requests as they stand by then.
constexpr base::Duration kCodexResync = base::seconds(5);
// Bounds the walk up the parents: the thread itself and at most seven ancestors are looked up, so
// even a loop of parents ends.
constexpr int kThreadGenerations = 8;

std::string waitShort(const std::string& id) { return id.substr(0, 8); }
std::string waitDash(const std::string& s) { return s.empty() ? "-" : s; }

bool isAppServerWait(const protocol::Waiting& w) { return codexAppServerWait(w); }

bool showsRequest(const protocol::Waiting& w, const std::string& id) {
  return (w.prompt && w.prompt->request_id == id) || (w.question && w.question->id == id);
}

appserver::Client* clientOf(appserver::Service* s) { return s != nullptr ? s->Client_.get() : nullptr; }

}  // namespace

// A question counts by its kind alone, because codexWaiting sets no "cx:" id on one the app cannot
// answer. A permission counts only by its prompt's "cx:" id, which keeps permission waits set
// elsewhere from being cleared here.
bool codexAppServerWait(const protocol::Waiting& w) {
  return w.kind == "question" || (w.prompt && base::HasPrefix(w.prompt->request_id, "cx:"));
}

// Keeps the latest value for each thread and item, at most kKept of them. A repeated key gets the
// new value but keeps its place in `order`, so the entry first noted longest ago is dropped first,
// even if it was updated since.
void codexAsks::noteChanges(const std::string& thread_id, const std::string& item_id, const json::Value& value) {
  std::string key = thread_id + "#" + item_id;
  std::lock_guard lock(mu);
  if (changes.find(key) == changes.end()) order.push_back(key);
  changes[key] = value;
  while (order.size() > kKept) {
    changes.erase(order.front());
    order.erase(order.begin());
  }
}

json::Value codexAsks::changesOf(const std::string& thread_id, const std::string& item_id) {
  std::lock_guard lock(mu);
  auto it = changes.find(thread_id + "#" + item_id);
  return it == changes.end() ? json::Value() : it->second;
}

void Daemon::onCodexAsk(const appserver::Event& ev) {
  if (ev.Kind_ == appserver::kConnected) {
    (void)background->Go([this, stop = runningContext()] {
      // WaitFor returns true when the daemon's context ends during the wait; the sync is then
      // skipped.
      if (!stop.WaitFor(kCodexResync)) syncAllCodexWaits();
    });
  } else if (ev.Kind_ == appserver::kThreadAppeared) {
    (void)background->Go([this, stop = runningContext(), thread = ev.ThreadID] {
      if (!stop.WaitFor(kCodexResync)) syncCodexThreadWait(thread);
    });
  } else if (ev.Kind_ == appserver::kServerRequest || ev.Kind_ == appserver::kServerRequestResolved) {
    syncCodexThreadWait(ev.ThreadID);
  } else if ((ev.Kind_ == appserver::kItemStarted || ev.Kind_ == appserver::kItemCompleted) && ev.Item_ &&
             ev.Item_->Type == "fileChange" && ev.Item_->Raw_ && ev.Item_->Raw_->is_object()) {
    auto it = ev.Item_->Raw_->find("changes");
    if (it == ev.Item_->Raw_->end() || it->is_null()) return;
    // Started and completed events share one key, so an event with empty changes must not
    // overwrite changes kept from an earlier one.
    if ((it->is_array() || it->is_object() || it->is_string()) && it->empty()) return;
    codexAsked->noteChanges(ev.ThreadID, ev.Item_->ID, *it);
  }
}

// Climbs from a thread to the nearest one registered as a codex session. If C has parent B, B has
// parent A and only A is registered, C gives A. Without a client only the thread's own id can
// match; an empty parent or an unknown thread gives nothing.
std::optional<std::string> Daemon::codexSessionOfThread(const std::string& thread_id) {
  appserver::Client* client = clientOf(CodexAppServer());
  std::string id = thread_id;
  for (int i = 0; i < kThreadGenerations; ++i) {
    if (id.empty()) return std::nullopt;
    if (auto s = reg->Get(id); s && kindOf(*s) == "codex") return id;
    if (client == nullptr) return std::nullopt;
    auto t = client->ThreadOf(id);
    if (!t) return std::nullopt;
    id = t->ParentThreadID;
  }
  return std::nullopt;
}

namespace {

// Visits the pending requests of a session's threads in the client's
// order; `visit` returns true to stop.
template <class F>
void eachOpenRequest(Daemon& d, appserver::Client* client, const std::string& session_id, F visit) {
  if (client == nullptr) return;
  for (const auto& t : client->Threads()) {
    if (t.PendingRequests.empty()) continue;
    auto owner = d.codexSessionOfThread(t.ID);
    if (!owner || *owner != session_id) continue;
    for (const auto& r : t.PendingRequests) {
      // Leaves both loops, so no later thread is visited either.
      if (visit(r)) return;
    }
  }
}

}  // namespace

std::optional<appserver::ServerRequest> Daemon::codexOpenRequest(const std::string& session_id) {
  std::optional<appserver::ServerRequest> best;
  eachOpenRequest(*this, clientOf(CodexAppServer()), session_id, [&](const appserver::ServerRequest& r) {
    // Strictly earlier, so of two requests with the same time the one visited first stays.
    // Returning false keeps the walk going, as an earlier request may sit in a later thread.
    if (!best || r.At.Before(best->At)) best = r;
    return false;
  });
  return best;
}

// Looks the key up among this session's threads only: "cx:17" searches for key "17", and an id
// belonging to another session's request finds nothing.
std::optional<appserver::ServerRequest> Daemon::codexRequest(const std::string& session_id,
                                                             const std::string& request_id) {
  if (!base::HasPrefix(request_id, "cx:")) return std::nullopt;
  const std::string key = request_id.substr(3);
  std::optional<appserver::ServerRequest> found;
  eachOpenRequest(*this, clientOf(CodexAppServer()), session_id, [&](const appserver::ServerRequest& r) {
    if (r.Key != key) return false;
    found = r;
    return true;
  });
  return found;
}

bool Daemon::codexPromptLive(const std::string& session_id, const std::string& request_id) {
  return base::HasPrefix(request_id, "cx:") && codexRequest(session_id, request_id).has_value();
}

void Daemon::syncAllCodexWaits() {
  for (const auto& s : reg->All()) {
    if (kindOf(s) == "codex") syncCodexWait(s.SessionID);
  }
}

void Daemon::syncCodexThreadWait(const std::string& thread_id) {
  if (auto session = codexSessionOfThread(thread_id)) syncCodexWait(*session);
}

// Brings one session's waiting state in line with its earliest open request. It can be called
// repeatedly: a request already shown by its id causes no write and no announcement. `was` is a
// snapshot for the early exits, the log and codexWaiting.
void Daemon::syncCodexWait(const std::string& session_id) {
  auto s = reg->Get(session_id);
  if (!s) return;
  const protocol::Waiting was = s->Waiting;
  auto open = codexOpenRequest(session_id);
  if (!open) {
    if (was.kind.empty() || !isAppServerWait(was)) return;
    // Set inside the update, as the returned session alone does not tell whether this call changed
    // it; without a change nothing is logged or announced.
    bool cleared = false;
    registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
      if (!isAppServerWait(rec.Waiting)) return;
      rec.Waiting = {};
      cleared = true;
    });
    if (!cleared) return;
    logf("waiting: session %s no longer waiting on a %s for %s: Codex has nothing open", waitShort(session_id),
         was.kind, waitDash(was.tool));
    announceSession(updated);
    cardChanged();
    return;
  }
  const std::string id = "cx:" + open->Key;
  if (showsRequest(was, id)) return;
  protocol::Waiting next = codexWaiting(*open, was);
  bool replaced = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    if (showsRequest(rec.Waiting, id)) return;
    rec.Waiting = next;
    replaced = true;
  });
  if (!replaced) return;
  // codexWaiting fills in the question's id only when the app can answer it, so an empty id marks
  // a question for the terminal.
  const bool readOnly = next.question && next.question->id.empty();
  logf("waiting: session %s is waiting on a %s for %s, from Codex's %s, %s", waitShort(session_id), next.kind,
       waitDash(next.tool), open->Method, readOnly ? "read-only, answered in the terminal" : "answerable from the app");
  announceSession(updated);
  cardChanged();
}

protocol::Waiting Daemon::codexWaiting(const appserver::ServerRequest& r, const protocol::Waiting& current) {
  const std::string id = "cx:" + r.Key;
  // A request without an arrival time counts from now, so `since` is never zero.
  base::Time at = r.At.IsZero() ? base::Time::Now() : r.At;
  protocol::Waiting w;
  if (auto questions = codexQuestionsFor(r)) {
    w.kind = "question";
    w.tool = questions->tool;
    w.since = at;
    w.question = questions->prompt;
    if (questions->answerable) w.question->id = id;
    return w;
  }
  protocol::PermissionPrompt p = codexPrompt(r, current);
  p.request_id = id;
  if (r.Params) p.HookInput = *r.Params;
  // A permission wait from another road that began earlier keeps its start, so the shown waiting
  // time does not jump back. With a wait since 10:00:00 and a request at 10:00:02, `since` stays
  // 10:00:00. A wait this driver set does not lend its time to the next request.
  if (current.kind == "permission" && !isAppServerWait(current) && !current.since.IsZero() &&
      current.since.Before(at)) {
    at = current.since;
  }
  w.kind = "permission";
  // File changes get a fixed tool name, whatever codexPrompt put in the prompt's own tool field.
  w.tool = r.Method == "item/fileChange/requestApproval" ? "apply_patch" : p.tool;
  w.since = at;
  w.prompt = std::move(p);
  return w;
}

}  // namespace pellora::daemon
