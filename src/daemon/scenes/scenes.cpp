// The one road of visuals to the apps: a scene document is validated once,
// adapted to each app's node types and queued for it; a line scene waits for
// its spoken line's audio and goes out just before the line does.
#include "daemon/scenes/scenes.h"

#include <ctime>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "json/record.h"
#include "scene/adapt.h"
#include "scene/scene.h"

namespace pellora::daemon {

std::string sceneHost::nextID() {
  int n = 0;
  {
    std::lock_guard lock(mu);
    n = ++seq;
  }
  return base::Sprintf("s%d-%d", static_cast<long long>(std::time(nullptr)) % 100000, n);
}

void sceneHost::wait(const std::string& id, std::shared_ptr<lineScene> scene) {
  std::lock_guard lock(mu);
  waiting[id] = std::move(scene);
}

std::shared_ptr<lineScene> sceneHost::take(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = waiting.find(id);
  if (it == waiting.end()) return nullptr;
  auto scene = std::move(it->second);
  waiting.erase(it);
  return scene;
}

std::pair<int, base::Status> sendScene(Daemon& d, const std::optional<std::vector<clientRef>>& to,
                                       const json::Value& doc, protocol::Scene ev) {
  if (std::vector<std::string> problems = scene::Validate(doc); !problems.empty())
    return {0, base::Fail(base::Sprintf("scene does not validate: %s", base::Join(problems, "; ")))};
  const clientList recipients = to ? *to : d.hub->sceneClients();
  ev.type = std::string(protocol::kTypeScene);
  int count = 0;
  for (const clientRef& c : recipients) {
    // Scenes carry code and briefings: an app the pairing gate keeps from
    // session contents gets none, whoever asked for it.
    if (!c || !c->scenes.ok || !d.clientSeesSessions(*c)) continue;
    ev.scene = scene::Adapt(doc, c->scenes.types);
    // A document that cannot be written ends the send here, before an app
    // gets a frame its writer could not encode.
    if (auto text = json::Marshal(ev.scene); !text) return {count, base::Fail(text.error())};
    d.hub->sendTo({c}, json::ToValue(ev));
    ++count;
  }
  d.logf("scene %s from %s sent to %d of %d clients (await %v, preview %v)", ev.scene_id,
       ev.plugin.empty() ? "-" : ev.plugin, count, d.hub->count(), ev.await, ev.preview);
  return {count, {}};
}

std::shared_ptr<lineScene> newLineScene(Daemon& d, const json::Value& doc, protocol::Scene ev) {
  auto text = json::Marshal(doc);
  if (!text) {
    d.logf("scene %s: %v", ev.scene_id, text.error());
    return nullptr;
  }
  scene::Checked checked = scene::ValidateJSON(*text);
  if (!checked.problems.empty() || !checked.doc) {
    d.logf("scene %s does not validate, said without it: %s", ev.scene_id, base::Join(checked.problems, "; "));
    return nullptr;
  }
  ev.await = true;
  auto line = std::make_shared<lineScene>();
  line->event = std::move(ev);
  line->raw = *checked.doc;
  line->resolved = std::move(*checked.doc);
  return line;
}

void Daemon::releaseScene(const std::string& id) {
  std::shared_ptr<lineScene> line = sceneWaits->take(id);
  if (!line) return;
  // The apps that draw scenes now, so an app that connected while the line
  // was being synthesised gets the picture too.
  auto [count, st] = sendScene(*this, std::nullopt, line->resolved, line->event);
  if (!st) logf("scene %s: %v", line->event.scene_id, st.error());
  if (line->onSent) line->onSent();
}

void Daemon::dropScene(const std::string& id) { (void)sceneWaits->take(id); }

}  // namespace pellora::daemon
