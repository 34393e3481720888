// The daemon's push devices and its pusher: devices.json (the apps' device
// tokens, their APNs environments and the card keeper's lasting state), the
// apps' push_register, the choice between direct APNs, the push relay or no
// push at all, the alert of a kept briefing and the test push.
#include <algorithm>

#include "base/atomic_write.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/phone/card.h"
#include "daemon/phone/push.h"
#include "identity/identity.h"
#include "json/record.h"
#include "net/server.h"
#include "push/push.h"
#include "push/relay.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kAlertBatchLimit = base::seconds(15);
constexpr std::string_view kFormerTopic = "com.tavibrenek.pellora";
constexpr std::size_t kMaxTestText = 8000;
constexpr std::string_view kTestText =
    "This is a test notification from Pellora. Push transport and doorbell playback are working correctly.";

std::int64_t unixOrZero(base::Time t) { return t.IsZero() ? 0 : t.Unix(); }
base::Time fromUnix(std::int64_t s) { return s == 0 ? base::Time() : base::Time::Unix(s, 0); }

struct fileActivity {
  std::string token;
  std::int64_t started_at = 0;
};
void to_json(json::Value& j, const fileActivity& v) {
  json::Writer w(j);
  w.Always("token", v.token);
  w.Always("started_at", v.started_at);
}
void from_json(json::Reader& r, fileActivity& v) {
  r.Read("token", v.token);
  r.Read("started_at", v.started_at);
}

struct fileDismissal {
  std::int64_t at = 0;
  int owed_floor = 0;
  std::vector<std::string> blocked;
};
void to_json(json::Value& j, const fileDismissal& v) {
  json::Writer w(j);
  w.Always("at", v.at);
  w.Always("owed_floor", v.owed_floor);
  w.Always("blocked", v.blocked);
}
void from_json(json::Reader& r, fileDismissal& v) {
  r.Read("at", v.at);
  r.Read("owed_floor", v.owed_floor);
  r.Read("blocked", v.blocked);
}

struct fileReplacing {
  std::int64_t sent_at = 0;
  std::vector<std::string> old;
};
void to_json(json::Value& j, const fileReplacing& v) {
  json::Writer w(j);
  w.Always("sent_at", v.sent_at);
  w.Always("old", v.old);
}
void from_json(json::Reader& r, fileReplacing& v) {
  r.Read("sent_at", v.sent_at);
  r.Read("old", v.old);
}

// devices.json.
struct devicesFile {
  std::vector<std::string> devices;
  std::vector<std::string> card_start_tokens;
  std::map<std::string, fileActivity> card_activities;
  std::int64_t card_pending_start_at = 0;
  std::optional<fileDismissal> card_dismissed;
  std::map<std::string, std::int64_t> card_ended;
  std::optional<fileReplacing> card_replacing;
  std::map<std::string, std::string> environments;
};
void to_json(json::Value& j, const devicesFile& v) {
  json::Writer w(j);
  w.Always("devices", v.devices);
  w.Always("card_start_tokens", v.card_start_tokens);
  w.Always("card_activities", v.card_activities);
  w.OmitEmpty("card_pending_start_at", v.card_pending_start_at);
  w.OmitEmpty("card_dismissed", v.card_dismissed);
  w.OmitEmpty("card_ended", v.card_ended);
  w.OmitEmpty("card_replacing", v.card_replacing);
  w.OmitEmpty("environments", v.environments);
}
void from_json(json::Reader& r, devicesFile& v) {
  r.Read("devices", v.devices);
  r.Read("card_start_tokens", v.card_start_tokens);
  r.Read("card_activities", v.card_activities);
  r.Read("card_pending_start_at", v.card_pending_start_at);
  r.Read("card_dismissed", v.card_dismissed);
  r.Read("card_ended", v.card_ended);
  r.Read("card_replacing", v.card_replacing);
  r.Read("environments", v.environments);
}

struct pushTestBody {
  std::string text;
};
void from_json(json::Reader& r, pushTestBody& v) { r.Read("text", v.text); }

}  // namespace

void Daemon::loadDevices() {
  const std::string& path = cfg.DevicesPath;
  if (path.empty()) return;
  // A file that cannot be used would be written over by the next save,
  // losing its tokens and card state: it is kept aside first.
  auto keepAside = [&] {
    std::string kept = path + ".bad";
    if (auto st = base::Rename(path, kept); st) {
      logf("push: kept the unreadable devices file as %s", kept);
    } else {
      logf("push: keeping the unreadable devices file: %v", st.error());
    }
  };
  auto data = base::ReadFile(path);
  if (!data) {
    if (!data.error().Is(base::ErrorKind::kNotFound)) {
      logf("push: reading %s: %v", path, data.error());
      keepAside();
    }
    return;
  }
  devicesFile file;
  if (auto bare = json::Decode<std::vector<std::string>>(*data)) {
    file.devices = std::move(*bare);
  } else if (auto object = json::Decode<devicesFile>(*data)) {
    file = std::move(*object);
  } else {
    logf("push: parsing %s: %v", path, object.error());
    keepAside();
    return;
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(pushes->mu);
    for (const auto& t : file.devices) {
      std::string token = base::TrimSpace(t);
      if (!token.empty() && pushes->tokens.insert(token).second) pushes->tokenOrder.push_back(token);
    }
    count = pushes->tokens.size();
  }
  if (count > 0) logf("push: loaded %d device token(s)", count);
  {
    std::lock_guard lock(pushes->envMu);
    for (const auto& [token, env] : file.environments) {
      std::string normal = push::NormalizeEnvironment(env);
      if (!token.empty() && !normal.empty()) pushes->tokenEnv[token] = normal;
    }
  }
  cardKeeper& k = cards();
  std::size_t starts = 0, running = 0;
  {
    std::lock_guard lock(k.mu);
    for (const auto& t : file.card_start_tokens) {
      std::string token = base::TrimSpace(t);
      if (!token.empty()) k.startTokens.insert(token);
    }
    for (const auto& [id, a] : file.card_activities) {
      if (id.empty() || a.token.empty()) continue;
      k.activities[id] = cardActivity{a.token, a.started_at == 0 ? k.now() : fromUnix(a.started_at), true};
    }
    k.pendingStartAt = fromUnix(file.card_pending_start_at);
    if (file.card_dismissed) {
      cardDismissal dm;
      dm.at = fromUnix(file.card_dismissed->at);
      dm.owedFloor = file.card_dismissed->owed_floor;
      dm.blocked.insert(file.card_dismissed->blocked.begin(), file.card_dismissed->blocked.end());
      k.dismissed = std::move(dm);
    }
    for (const auto& [id, at] : file.card_ended)
      if (!id.empty()) k.ended[id] = fromUnix(at);
    if (file.card_replacing && file.card_replacing->sent_at != 0) {
      k.replaceSentAt = fromUnix(file.card_replacing->sent_at);
      k.replacing = std::set<std::string>(file.card_replacing->old.begin(), file.card_replacing->old.end());
    }
    starts = k.startTokens.size();
    running = k.activities.size();
  }
  if (starts > 0 || running > 0) logf("card: loaded %d push-to-start token(s) and %d card(s)", starts, running);
}

base::Status Daemon::saveDevices() {
  const std::string& path = cfg.DevicesPath;
  if (path.empty()) return {};
  std::lock_guard saving(pushes->devicesMu);
  devicesFile file;
  {
    std::lock_guard lock(pushes->mu);
    file.devices = pushes->tokenOrder;
  }
  cardKeeper& k = cards();
  {
    std::lock_guard lock(k.mu);
    file.card_start_tokens.assign(k.startTokens.begin(), k.startTokens.end());
    for (const auto& [id, a] : k.activities) file.card_activities[id] = fileActivity{a.token, unixOrZero(a.startedAt)};
    file.card_pending_start_at = unixOrZero(k.pendingStartAt);
    if (k.dismissed) {
      file.card_dismissed = fileDismissal{unixOrZero(k.dismissed->at), k.dismissed->owedFloor,
                                          {k.dismissed->blocked.begin(), k.dismissed->blocked.end()}};
    }
    for (const auto& [id, at] : k.ended) file.card_ended[id] = unixOrZero(at);
    if (!k.replaceSentAt.IsZero())
      file.card_replacing = fileReplacing{unixOrZero(k.replaceSentAt), {k.replacing.begin(), k.replacing.end()}};
  }
  std::set<std::string> held(file.devices.begin(), file.devices.end());
  held.insert(file.card_start_tokens.begin(), file.card_start_tokens.end());
  for (const auto& [id, a] : file.card_activities) held.insert(a.token);
  {
    std::lock_guard lock(pushes->envMu);
    for (const auto& token : held)
      if (auto it = pushes->tokenEnv.find(token); it != pushes->tokenEnv.end()) file.environments[token] = it->second;
  }
  auto text = json::Encode(file, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0600, "devices-*.json");
}

bool Daemon::setTokenEnvironment(const std::string& token, const std::string& environment) {
  std::string env = push::NormalizeEnvironment(environment);
  if (token.empty() || env.empty()) return false;
  std::lock_guard lock(pushes->envMu);
  auto [it, added] = pushes->tokenEnv.try_emplace(token, env);
  if (!added && it->second == env) return false;
  it->second = env;
  return true;
}

std::string Daemon::tokenEnvironment(const std::string& token) {
  std::lock_guard lock(pushes->envMu);
  auto it = pushes->tokenEnv.find(token);
  return it == pushes->tokenEnv.end() ? "" : it->second;
}

void Daemon::learnTokenEnvironment(const std::string& token, const std::string& environment) {
  if (!setTokenEnvironment(token, environment)) return;
  std::string env = push::NormalizeEnvironment(environment);
  logf("push: token %s answered on the %s host; it is a %s token now", shortToken(token), env, env);
  if (auto st = saveDevices(); !st) logf("push: saving devices: %v", st.error());
}

void Daemon::registerDeviceTokenIn(const std::string& rawToken, const std::string& environment) {
  std::string token = base::TrimSpace(rawToken);
  if (token.empty()) return;
  bool envChanged = setTokenEnvironment(token, environment);
  std::size_t total = 0;
  std::string dropped;
  {
    std::lock_guard lock(pushes->mu);
    if (pushes->tokens.contains(token)) {
      total = 0;
    } else {
      pushes->tokens.insert(token);
      pushes->tokenOrder.push_back(token);
      pushes->badgeSent.erase(token);
      if (pushes->tokens.size() > kMaxDeviceTokens) {
        dropped = pushes->tokenOrder.front();
        pushes->tokenOrder.erase(pushes->tokenOrder.begin());
        pushes->tokens.erase(dropped);
        pushes->badgeSent.erase(dropped);
      }
      total = pushes->tokens.size();
    }
  }
  if (!dropped.empty()) {
    logf("push: more than %d device tokens; dropped the oldest, %s", kMaxDeviceTokens, shortToken(dropped));
  }
  if (total == 0) {
    if (envChanged)
      if (auto st = saveDevices(); !st) logf("push: saving devices: %v", st.error());
    return;
  }
  cardChanged();
  std::string env = tokenEnvironment(token);
  logf("push: registered new device token %s, %s (%d total)", shortToken(token), env.empty() ? "-" : env, total);
  if (auto st = saveDevices(); !st) logf("push: saving devices: %v", st.error());
}

void Daemon::removeDeviceToken(const std::string& token) {
  std::size_t remaining = 0;
  {
    std::lock_guard lock(pushes->mu);
    pushes->tokens.erase(token);
    std::erase(pushes->tokenOrder, token);
    pushes->badgeSent.erase(token);
    remaining = pushes->tokens.size();
  }
  // Saved first, so the line is written once devices.json no longer holds it.
  (void)saveDevices();
  logf("push: removed invalid device token (%d remaining)", remaining);
}

void Daemon::SetPusher(std::shared_ptr<push::Pusher> p) {
  std::lock_guard lock(pushes->mu);
  if (auto card = std::dynamic_pointer_cast<push::CardPusher>(p)) pushes->cardPush = std::move(card);
  pushes->pusher = std::move(p);
}

void Daemon::setupPusher() {
  std::unique_ptr<push::APNSPusher> p;
  if (cfg.PushEnabled) {
    auto made = push::NewAPNSPusher(cfg.APNSKeyFile, cfg.APNSKeyID, cfg.APNSTeamID, cfg.APNSTopic, cfg.APNSEnvironment);
    if (!made) {
      logf("push: initializing APNs transport: %v", made.error());
      return;
    }
    p = std::move(*made);
    std::string dev = cfg.APNSDevelopmentURL.empty() ? cfg.APNSBaseURL : cfg.APNSDevelopmentURL;
    std::string prod = cfg.APNSProductionURL.empty() ? cfg.APNSBaseURL : cfg.APNSProductionURL;
    if (!dev.empty() || !prod.empty()) {
      // The overrides get the signed provider token and every briefing:
      // https only, or http to this computer.
      for (const auto& url : {dev, prod}) {
        if (url.empty()) continue;
        if (auto st = push::CheckSecureURL("APNs base URL", url); !st) {
          logf("push: initializing APNs transport: %v", st.error());
          return;
        }
      }
      p->SetHosts(dev, prod);
      logf("push: APNs hosts overridden (development %s, production %s)", dev.empty() ? "-" : dev,
           prod.empty() ? "-" : prod);
    }
    if (cfg.APNSTopic == kFormerTopic)
      logf("push: apns_topic is %s, the app's id before #668; set it to %s or remove it from config.json", kFormerTopic,
           config::kDefaultAPNSTopic);
  } else {
    if (cfg.RelayPath.empty()) return;
    auto cred = push::LoadRelayCredential(cfg.RelayPath);
    if (!cred) {
      logf("push: reading the relay credential: %v", cred.error());
      return;
    }
    if (!cred->Complete()) return;
    auto made = push::NewRelayPusher(*cred, cfg.APNSTopic, cfg.APNSEnvironment);
    if (!made) {
      logf("push: initializing the relay transport: %v", made.error());
      return;
    }
    p = std::move(*made);
  }
  p->SetEnvironments([this](const std::string& token) { return tokenEnvironment(token); },
                     [this](const std::string& token, const std::string& env) { learnTokenEnvironment(token, env); });
  std::string via = p->Via(), env = p->Environment();
  SetPusher(std::shared_ptr<push::APNSPusher>(std::move(p)));
  logf("push: transport initialized (%s, topic %s, default env %s)", via, cfg.APNSTopic, env);
}

void Daemon::sendPushAlert(const push::Alert& alert) {
  std::shared_ptr<push::Pusher> pusher;
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(pushes->mu);
    pusher = pushes->pusher;
    tokens.assign(pushes->tokens.begin(), pushes->tokens.end());
  }
  if (!pusher || tokens.empty()) return;
  scoreInterruption("push", alert.ItemID, alert.SessionID, hub->attendance().attending > 0, static_cast<int>(tokens.size()));
  // Each device gets its own share of the batch's time, so a slow one does
  // not cost the later ones their alert: the sends run side by side.
  (void)background->Go([this, alert, pusher, tokens] {
    auto batch = runningContext().WithTimeout(kAlertBatchLimit);
    base::TaskGroup sends;
    for (const auto& token : tokens) {
      (void)sends.Go([this, &batch, &alert, &pusher, token] {
        auto st = pusher->Send(batch, token, alert);
        if (st) {
          logf("push: delivered notification to %s...", shortToken(token));
        } else if (push::IsInvalidToken(st.error())) {
          removeDeviceToken(token);
        } else {
          logf("push: error sending to %s...: %v", shortToken(token), st.error());
        }
      });
    }
    sends.Wait();
    batch.Cancel();
  });
}

void Daemon::handlePushTest(net::ResponseWriter& w, net::ServerRequest& r) {
  std::string text;
  if (auto body = json::DecodeFirst<pushTestBody>(std::string_view(r.body).substr(0, 65536))) {
    text = base::TrimSpace(body->text);
  }
  if (text.empty() || text.size() > kMaxTestText) text = std::string(kTestText);
  registry::Session s;
  s.SessionID = "test-push";
  s.Project = "Pellora";
  s.Identity = identity::Derive("Pellora", {});
  protocol::Answer answer;
  answer.session_id = "test-push";
  answer.project = "Pellora";
  answer.turn_id = "t0";
  answer.ts = base::Time::Now();
  answer.spoken = text;
  retainBacklogFor(s, answer, text, "nobody attending");
  w.Write("{\"status\":\"sent\"}\n");
}

}  // namespace pellora::daemon
