// The daemon's doors to scenes and plugins: the local API routes that show a
// scene or a sample, run an installed plugin, list, preview and approve
// plugins, and the plugin machinery they share, set up on first use.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "json/marshal.h"
#include "json/record.h"
#include "net/server.h"
#include "plugin/manifest.h"
#include "protocol/scene.h"
#include "registry/registry.h"
#include "scene/samples.h"
#include "scene/scene.h"

namespace pellora::daemon {

namespace {

// A request body read as scene documents are, numbers kept as written, then
// as the route's record.
template <class T>
base::Result<T> decodeSceneBody(std::string_view body) {
  auto value = scene::decode(body);
  if (!value) return base::Fail(value.error());
  return json::DecodeValue<T>(*value);
}

// Writes an answer object with its members in name order.
void writeSceneAnswer(net::ResponseWriter& w, const json::Value& answer) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  json::Value sorted = json::Value::object();
  for (const std::string& key : keys) sorted[key] = answer.at(key);
  writeJSON(w, json::Marshal(sorted));
}

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The path of the running executable; the bare command name when the
// system cannot say.
std::string runningExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "pellora";
  return path.string();
}

}  // namespace

std::string neutralDir(Daemon& d) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string temp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string root = d.cfg.StateDir.empty() ? temp : d.cfg.StateDir;
  const std::string dir = base::Join(root, "model-cwd");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return temp;
  return dir;
}

pluginKit& plugins(Daemon& d) {
  std::call_once(d.sceneWaits->once, [&d] {
    auto kit = std::make_unique<pluginKit>();
    kit->store.Dir = base::Join(d.cfg.StateDir, "plugins");
    const std::string scratch = base::Join(d.cfg.StateDir, "plugin-scratch");
    // A scratch area that cannot be made is the runner's to report.
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    if (!ec) (void)::chmod(scratch.c_str(), 0700);
    auto log = [&d](const std::string& line) { d.logf("%s", line); };
    kit->api.Sessions = [&d](int limit) { return sessionSummaries(d, limit); };
    kit->api.StateDir = d.cfg.StateDir;
    kit->runner.API = &kit->api;
    kit->runner.Self = runningExecutable();
    kit->runner.Scratch = scratch;
    kit->runner.Logf = log;
    // The state directory holds the daemon's socket: no plugin sees it.
    if (!d.cfg.StateDir.empty()) kit->runner.Hide = {d.cfg.StateDir};
    kit->builder.Store = kit->store;
    kit->builder.Claude = d.cfg.SummarizeCommand;
    kit->builder.Logf = log;
    d.sceneWaits->kit = std::move(kit);
  });
  return *d.sceneWaits->kit;
}

std::pair<json::Value, base::Status> showPlugin(Daemon& d, const base::Context& ctx, const std::string& id,
                                                const json::Value& params, const std::string& say) {
  json::Value info = json::Value::object();
  info["plugin"] = id;
  pluginKit& kit = plugins(d);
  auto installed = kit.store.Installed(id);
  if (!installed) return {info, base::Fail(installed.error())};
  plugin::RunOutcome out = kit.runner.Run(ctx, *installed, params.is_object() ? params : json::Value::object());
  if (out.result) info["run"] = json::ToValue(*out.result);
  if (!out.status) {
    d.logf("plugin %s failed: %v", id, out.status.error());
    return {info, out.status};
  }
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = id;
  ev.version = installed->manifest.version;
  ev.say = say;
  const auto start = std::chrono::steady_clock::now();
  if (!say.empty()) {
    auto line = newLineScene(d, out.result->scene, ev);
    if (!line) return {info, base::Fail("the plugin's scene does not validate")};
    (void)d.sayPart(say, "pellora", d.pelloraIdentity(), true, line, nullptr, true, nullptr);
  } else {
    auto [count, st] = sendScene(d, std::nullopt, out.result->scene, ev);
    if (!st) return {info, st};
  }
  out.result->timings_ms["send"] = msSince(start);
  info["run"] = json::ToValue(*out.result);
  info["scene_id"] = ev.scene_id;
  return {info, {}};
}

void handleSceneRun(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::SceneRunRequest>(r.body);
  if (!req || req->plugin.empty()) {
    net::HttpError(w, "plugin is required", 400);
    return;
  }
  auto [info, st] = showPlugin(d, r.ctx, req->plugin, json::ToValue(req->params), req->say);
  if (!st) info["error"] = st.error().Message();
  writeSceneAnswer(w, info);
}

void handleSceneShow(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::SceneShowRequest>(r.body);
  if (!req) {
    net::HttpError(w, "not a scene show request: " + req.error().Message(), 400);
    return;
  }
  json::Value answer = json::Value::object();
  std::string text;
  std::string say = req->say;
  std::string label = "scene";
  if (!req->sample.empty()) {
    auto sample = scene::Sample(req->sample);
    if (!sample) {
      answer["error"] = base::Sprintf("no sample called %q; there are: %s", req->sample,
                                      base::Join(scene::SampleNames(), ", "));
      writeSceneAnswer(w, answer);
      return;
    }
    text = sample->Scene;
    if (say.empty()) say = sample->Say;
    label = "sample:" + req->sample;
  } else {
    text = json::Marshal(req->scene).value_or("null");
  }
  scene::Checked checked = scene::ValidateJSON(text);
  if (!checked.problems.empty() || !checked.doc) {
    answer["error"] = "the scene does not validate";
    answer["problems"] = checked.problems;
    writeSceneAnswer(w, answer);
    return;
  }
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = label;
  ev.say = say;
  answer["scene_id"] = ev.scene_id;
  if (!say.empty()) {
    auto line = newLineScene(d, *checked.doc, ev);
    if (!line) {
      answer["error"] = "the scene does not validate";
    } else {
      (void)d.sayPart(say, "pellora", d.pelloraIdentity(), true, line, nullptr, true, nullptr);
    }
  } else {
    auto [count, st] = sendScene(d, std::nullopt, *checked.doc, ev);
    if (!st) {
      answer["error"] = st.error().Message();
    } else {
      answer["clients"] = count;
    }
  }
  writeSceneAnswer(w, answer);
}

void handlePluginList(Daemon& d, net::ResponseWriter& w, net::ServerRequest&) {
  json::Value list = nullptr;
  for (const plugin::Plugin& p : plugins(d).store.List()) {
    json::Value one = json::Value::object();
    one["id"] = p.manifest.id;
    one["version"] = p.manifest.version;
    one["description"] = p.manifest.description;
    one["capabilities"] = p.manifest.capabilities.Summary();
    list.push_back(std::move(one));
  }
  json::Value answer = json::Value::object();
  answer["plugins"] = std::move(list);
  writeSceneAnswer(w, answer);
}

void handlePluginPreview(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::PluginApproveRequest>(r.body);
  if (!req || req->draft_id.empty()) {
    net::HttpError(w, "draft_id is required", 400);
    return;
  }
  json::Value answer = json::Value::object();
  plugin::Checked draft = plugins(d).store.Draft(req->draft_id);
  if (!draft) {
    answer["error"] = base::Join(draft.error(), "; ");
    writeSceneAnswer(w, answer);
    return;
  }
  answer["plugin"] = draft->manifest.id;
  auto doc = draft->Preview();
  if (!doc) {
    answer["error"] = doc.error().Message();
  } else {
    protocol::Scene ev;
    ev.scene_id = d.sceneWaits->nextID();
    ev.plugin = draft->manifest.id;
    ev.version = draft->manifest.version;
    ev.preview = true;
    ev.say = draft->manifest.sample.say;
    if (auto [count, st] = sendScene(d, std::nullopt, *doc, ev); !st) answer["error"] = st.error().Message();
  }
  writeSceneAnswer(w, answer);
}

void handlePluginApprove(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::PluginApproveRequest>(r.body);
  if (!req || req->draft_id.empty()) {
    net::HttpError(w, "draft_id is required", 400);
    return;
  }
  json::Value answer = json::Value::object();
  auto installed = plugins(d).store.Approve(req->draft_id);
  if (!installed) {
    answer["error"] = installed.error().Message();
    writeSceneAnswer(w, answer);
    return;
  }
  const plugin::Manifest& m = installed->manifest;
  const std::string caps = m.capabilities.Summary();
  d.logf("plugin %s %s installed; approved: %s", m.id, m.version, caps);
  answer["installed"] = m.id;
  answer["version"] = m.version;
  answer["capabilities"] = caps;
  writeSceneAnswer(w, answer);
}

void handleSceneRequest(Daemon& d, const std::shared_ptr<hubClient>& client, const protocol::SceneRequest& req) {
  auto fail = [&](const std::string& why) {
    protocol::SceneStatus status;
    status.request_id = req.request_id;
    status.error = why;
    d.sendTo(client, json::ToValue(status));
  };
  pluginKit& kit = plugins(d);
  auto installed = kit.store.Installed(req.plugin);
  if (!installed) return fail(installed.error().Message());
  // The run's limit is its own: the app's connection does not end it.
  auto limit = base::Context::Background().WithTimeout(base::seconds(70));
  plugin::RunOutcome out = kit.runner.Run(limit, *installed, json::ToValue(req.params));
  limit.Cancel();
  if (!out.status) {
    d.logf("plugin %s failed: %v", req.plugin, out.status.error());
    return fail(out.status.error().Message());
  }
  if (!client->scenes.ok) return fail("this app did not say it draws scenes");
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = req.plugin;
  ev.version = installed->manifest.version;
  ev.request_id = req.request_id;
  auto [count, st] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{client}, out.result->scene, ev);
  if (!st) fail(st.error().Message());
}

json::Value sessionSummaries(Daemon& d, int limit) {
  std::vector<registry::Session> all = d.reg->All();
  std::sort(all.begin(), all.end(), [](const registry::Session& a, const registry::Session& b) {
    if (!a.LastAnswer || !b.LastAnswer) return a.LastAnswer.has_value() && !b.LastAnswer.has_value();
    return a.LastAnswer->ts > b.LastAnswer->ts;
  });
  json::Value out = nullptr;
  int n = 0;
  for (const registry::Session& s : all) {
    if (n >= limit) break;
    if (!s.LastAnswer || s.Nested || !s.ContinuedIn.empty()) continue;
    json::Value one = json::Value::object();
    std::string name = !s.CustomName.empty() ? s.CustomName : s.Identity.name;
    one["name"] = name.empty() ? s.Project : name;
    one["project"] = s.Project;
    one["said"] = s.LastAnswer->spoken;
    one["at"] = s.LastAnswer->ts.FormatRFC3339();
    one["needs_input"] = s.LastAnswer->needs_input;
    out.push_back(std::move(one));
    ++n;
  }
  return out;
}

}  // namespace pellora::daemon
