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
#include "brief/claude.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"
#include "net/server.h"
#include "plugin/manifest.h"
#include "protocol/pairing.h"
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
  // A body that is not readable JSON fails here, and one of the wrong shape fails in the next
  // step. Both come back as the same kind of error, so a handler has to test the result before it
  // looks at a field.
  auto value = scene::decode(body);
  if (!value) return base::Fail(value.error());
  return json::DecodeValue<T>(*value);
}

// Writes an answer object with its members in name order.
void writeSceneAnswer(net::ResponseWriter& w, const json::Value& answer) {
  // json::Value keeps members in the order they were added, so adding them again in sorted order
  // is what fixes the output. handlePluginApprove, for example, sets installed, version,
  // capabilities, and the app reads capabilities, installed, version. Only the top level is
  // sorted; nested objects such as "pick" keep their own order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  json::Value sorted = json::Value::object();
  for (const std::string& key : keys) sorted[key] = answer.at(key);
  writeJSON(w, json::Marshal(sorted));
}

// Whole milliseconds with the rest cut off, so 1999 microseconds count as 1. The steady clock
// keeps the figure right when the system time is changed during a request.
std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// What the model is shown of the installed plugins when it picks one: per
// plugin its description, id, parameters (in name order) and what it shows,
// as compact JSON; the word null when nothing is installed.
std::string pluginCatalogue(const std::vector<plugin::Plugin>& installed) {
  if (installed.empty()) return "null";
  json::Value all = json::Value::array();
  for (const plugin::Plugin& p : installed) {
    const plugin::Manifest& m = p.manifest;
    json::Value params = json::Value::object();
    for (const auto& [name, param] : m.params) {
      json::Value one = json::Value::object();
      // An empty type and a null default are left out rather than written as empty, while the
      // description is written even when it is empty.
      if (!param.type.empty()) one["type"] = param.type;
      one["description"] = param.description;
      if (!param.default_value.is_null()) one["default"] = param.default_value;
      params[name] = std::move(one);
    }
    json::Value shows = json::Value::object();
    shows["data_kinds"] = m.shows.data_kinds;
    shows["intents"] = m.shows.intents;
    shows["examples"] = m.shows.examples;
    json::Value one = json::Value::object();
    one["description"] = m.description;
    one["id"] = m.id;
    one["params"] = std::move(params);
    one["shows"] = std::move(shows);
    all.push_back(std::move(one));
  }
  // A catalogue that cannot be marshalled reads to the model just as an empty one does.
  return json::Marshal(all).value_or("null");
}

// The three members asked for here are the ones decodePick reads, and the null plugin is the
// answer handleSceneAsk turns into "shown": false. The test spells out the whole prompt in
// examplePickPrompt, so a change of wording has to be made in both places.
std::string pickPrompt(const std::string& said, const std::string& catalogue) {
  return "The person said: \"" + said + "\"\n\nThese visual plugins are installed:\n" + catalogue +
         "\n\nIf one of them shows what the person asked for, reply with JSON {\"plugin\": id, \"params\": {...}, "
         "\"say\": \"one short spoken sentence Pellora says while showing it, no more than 15 words\"}. Fill params "
         "only where the request implies a value different from the default. If none fits, reply {\"plugin\": "
         "null}. Reply with the JSON only.";
}

// The model's pick: its text from the first "{" to the last "}" (a missing
// brace leaves that end uncut), read as {plugin, params, say}. Members of
// another type make it unreadable; unknown members are passed over.
base::Result<json::Value> decodePick(std::string_view text) {
  std::string_view cut = text;
  // The front is cut first, so the position of the closing brace is counted within what remains.
  // In `ok {"a":1} bye` the cut starts at 3, the last brace is then at 6, and substr(0, 7) leaves
  // `{"a":1}`. Without the cuts, prose or a code fence around the JSON would fail the parse.
  if (auto open = cut.find('{'); open != std::string_view::npos) cut.remove_prefix(open);
  if (auto close = cut.rfind('}'); close != std::string_view::npos) cut = cut.substr(0, close + 1);
  auto value = json::ParseKeepingNumbers(cut);
  if (!value) return base::Fail(value.error());
  json::Value pick = json::Value::object();
  // The defaults go in first, so a pick that is returned has all three members, in this order.
  // handleSceneAsk relies on that when it takes "say" as a string without a test.
  pick["plugin"] = nullptr;
  pick["params"] = nullptr;
  pick["say"] = "";
  // A reply of bare null counts as a pick of nothing, the same as {"plugin": null}.
  if (value->is_null()) return pick;
  if (!value->is_object()) return base::Fail("the pick is not an object");
  // Copies one member over its default. An absent or null member leaves the default, so "say":
  // null ends as an empty string, while {"plugin": 7} fails the whole pick.
  auto member = [&](const char* key, auto is_type) -> base::Status {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) return {};
    if (!is_type(*it)) return base::Fail(base::Sprintf("the pick's %s has the wrong type", key));
    pick[key] = *it;
    return {};
  };
  if (auto st = member("plugin", [](const json::Value& v) { return v.is_string(); }); !st) return base::Fail(st.error());
  if (auto st = member("params", [](const json::Value& v) { return v.is_object(); }); !st) return base::Fail(st.error());
  if (auto st = member("say", [](const json::Value& v) { return v.is_string(); }); !st) return base::Fail(st.error());
  return pick;
}

// Sends a draft's preview at once to every app that draws scenes.
base::Status sendPreview(Daemon& d, const plugin::Plugin& draft) {
  // The draft is turned into a document before an id is taken, so a draft that cannot be previewed
  // uses up no scene id.
  auto doc = draft.Preview();
  if (!doc) return base::Fail(doc.error());
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = draft.manifest.id;
  ev.version = draft.manifest.version;
  ev.preview = true;
  ev.say = draft.manifest.sample.say;
  // No list of targets means every app that draws scenes. The count is not looked at, so only the
  // status decides whether the preview succeeded.
  auto [count, st] = sendScene(d, std::nullopt, *doc, ev);
  return st;
}

// The path of the running executable; the bare command name when the
// system cannot say.
std::string runningExecutable() {
  // With an error_code the call reports failure through it instead of throwing.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "pellora";
  return path.string();
}

}  // namespace

// There are three possible results: model-cwd in the state directory, model-cwd in the temporary
// directory when no state directory is set, and the bare temporary directory when the folder
// cannot be made or given its mode. Callers get a path in each case and no error.
std::string neutralDir(Daemon& d) {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  const std::string temp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string root = d.cfg.StateDir.empty() ? temp : d.cfg.StateDir;
  const std::string dir = base::Join(root, "model-cwd");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories is content with a folder that already exists, so the chmod runs on each
  // call and brings an existing folder back to 0700 too.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return temp;
  return dir;
}

// Builds the kit on the first call and returns the same one after that, also when several threads
// ask at once. The paths and the model command are taken from the settings at that first call, so
// a later change to them does not reach the kit. The reference is good for as long as sceneWaits
// holds the kit.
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
    // This callback and the log one hold the daemon by reference, so the kit must not outlive it.
    kit->api.Sessions = [&d](int limit) { return sessionSummaries(d, limit); };
    kit->api.StateDir = d.cfg.StateDir;
    // A pointer into the kit itself. It stays right when the unique_ptr is moved into sceneWaits
    // below, because the move hands over the pointer and leaves the object where it is. A kit held
    // by value and moved would break it.
    kit->runner.API = &kit->api;
    kit->runner.Self = runningExecutable();
    kit->runner.Scratch = scratch;
    kit->runner.Logf = log;
    // The state directory holds the daemon's socket: no plugin sees it.
    if (!d.cfg.StateDir.empty()) kit->runner.Hide = {d.cfg.StateDir};
    // This has to come after store.Dir is set: the builder must write its drafts where
    // handlePluginPreview and handlePluginApprove look for them.
    kit->builder.Store = kit->store;
    kit->builder.Claude = d.cfg.SummarizeCommand;
    kit->builder.Logf = log;
    d.sceneWaits->kit = std::move(kit);
  });
  return *d.sceneWaits->kit;
}

// Runs an installed plugin and shows its scene, filling the answer as it goes: "plugin" from the
// start, "run" once the runner gives a result, "scene_id" only after the scene was sent or handed
// to its line. On failure the caller gets the part filled so far beside the error, and writes the
// "error" member itself.
std::pair<json::Value, base::Status> showPlugin(Daemon& d, const base::Context& ctx, const std::string& id,
                                                const json::Value& params, const std::string& say) {
  json::Value info = json::Value::object();
  info["plugin"] = id;
  pluginKit& kit = plugins(d);
  auto installed = kit.store.Installed(id);
  if (!installed) return {info, base::Fail(installed.error())};
  // The model's pick may have null for its parameters; the plugin is then run with an empty
  // object.
  plugin::RunOutcome out = kit.runner.Run(ctx, *installed, params.is_object() ? params : json::Value::object());
  // Stored before the status is tested, so a failed run that still has a result can be looked into
  // from the answer.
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
  // Started after the run, so the "send" time covers only the sending, or the handing over to
  // speech, and none of the plugin's own work.
  const auto start = std::chrono::steady_clock::now();
  if (!say.empty()) {
    // With something to say, the scene is not sent here. It is tied to the spoken line and goes
    // out just before that line, so picture and voice arrive together. A null line means the scene
    // did not validate.
    auto line = newLineScene(d, out.result->scene, ev);
    if (!line) return {info, base::Fail("the plugin's scene does not validate")};
    (void)d.sayPart(say, "pellora", d.pelloraIdentity(), true, line, nullptr, true, nullptr);
  } else {
    auto [count, st] = sendScene(d, std::nullopt, out.result->scene, ev);
    if (!st) return {info, st};
  }
  out.result->timings_ms["send"] = msSince(start);
  // "run" is written a second time because the copy made before the send lacks the "send" timing.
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
  // The plugin runs under the request's own context, unlike in handleSceneRequest. A run that
  // fails is still answered with status 200 and an "error" member; 400 is kept for a body without
  // a usable plugin name.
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
  // A sample wins over a document in the same request. An unknown sample name is an error even
  // when a document came with it.
  if (!req->sample.empty()) {
    auto sample = scene::Sample(req->sample);
    if (!sample) {
      answer["error"] = base::Sprintf("no sample called %q; there are: %s", req->sample,
                                      base::Join(scene::SampleNames(), ", "));
      writeSceneAnswer(w, answer);
      return;
    }
    text = sample->Scene;
    // The request's own line comes before the sample's.
    if (say.empty()) say = sample->Say;
    label = "sample:" + req->sample;
  } else {
    // A missing document is not caught here: it goes to the validator as well, whose problems then
    // become the answer.
    text = json::Marshal(req->scene).value_or("null");
  }
  scene::Checked checked = scene::ValidateJSON(text);
  // Both are tested because the document is dereferenced further down.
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
  // Set before sending, so an answer whose send failed still carries the id, while one refused by
  // the validator above has none.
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
      // The count is only known when the scene is sent at once. A scene that travels with a line
      // is sent later, so that answer has no "clients".
      answer["clients"] = count;
    }
  }
  writeSceneAnswer(w, answer);
}

void handlePluginList(Daemon& d, net::ResponseWriter& w, net::ServerRequest&) {
  // Starts as null, and the first push_back turns it into an array. With nothing installed the
  // answer is therefore "plugins": null and not an empty list.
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
  // The approve request serves here too, since the draft's id is all that a preview needs.
  auto req = decodeSceneBody<protocol::PluginApproveRequest>(r.body);
  if (!req || req->draft_id.empty()) {
    net::HttpError(w, "draft_id is required", 400);
    return;
  }
  json::Value answer = json::Value::object();
  // A draft that does not pass comes back as a list of problems, joined into one string for the
  // answer.
  plugin::Checked draft = plugins(d).store.Draft(req->draft_id);
  if (!draft) {
    answer["error"] = base::Join(draft.error(), "; ");
    writeSceneAnswer(w, answer);
    return;
  }
  answer["plugin"] = draft->manifest.id;
  if (auto st = sendPreview(d, *draft); !st) answer["error"] = st.error().Message();
  writeSceneAnswer(w, answer);
}

base::Result<std::string> askModel(Daemon& d, const base::Context& ctx, const std::string& prompt) {
  // Derived from the caller's context, so the call ends after 60 seconds or with the request,
  // whichever comes first.
  auto limit = ctx.WithTimeout(base::seconds(60));
  brief::ClaudeCLI model;
  model.Binary = d.cfg.SummarizeCommand;
  model.Model = d.cfg.RouteModel;
  model.NoThinking = true;
  model.Dir = neutralDir(d);
  auto text = model.run(limit, "Answer exactly as asked.", prompt, "scene pick");
  limit.Cancel();
  return text;
}

void handleSceneAsk(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::SceneAskRequest>(r.body);
  if (!req || base::TrimSpace(req->text).empty()) {
    net::HttpError(w, "text is required", 400);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // The installed plugins are listed anew for each question, so a plugin approved a moment ago can
  // already be picked.
  const std::string prompt = pickPrompt(req->text, pluginCatalogue(plugins(d).store.List()));
  auto text = askModel(d, r.ctx, prompt);
  json::Value answer = json::Value::object();
  // Set before the reply is tested, so an answer that reports a failed model or an unreadable pick
  // has the time as well.
  answer["pick_ms"] = msSince(start);
  if (!text) {
    answer["error"] = text.error().Message();
    writeSceneAnswer(w, answer);
    return;
  }
  auto pick = decodePick(*text);
  if (!pick) {
    answer["error"] = "the pick was not JSON: " + *text;
    writeSceneAnswer(w, answer);
    return;
  }
  answer["pick"] = *pick;
  const json::Value& picked = (*pick)["plugin"];
  // Null and an empty id both mean that nothing fits. The type is tested first because get_ref
  // throws on a value that is not a string. "shown" appears in the answer only on this path.
  if (!picked.is_string() || picked.get_ref<const std::string&>().empty()) {
    answer["shown"] = false;
    writeSceneAnswer(w, answer);
    return;
  }
  auto [info, st] = showPlugin(d, r.ctx, picked.get<std::string>(), (*pick)["params"], (*pick)["say"].get<std::string>());
  // showPlugin's members (plugin, run, scene_id) are laid beside "pick" and "pick_ms", and none of
  // the names collide.
  for (const auto& [key, value] : info.items()) answer[key] = value;
  if (!st) answer["error"] = st.error().Message();
  // Counted from before the catalogue was built, so it takes in the model, the run and the send.
  // It is present only when a plugin was picked, also if that plugin then failed.
  answer["total_ms"] = msSince(start);
  writeSceneAnswer(w, answer);
}

void handlePluginBuild(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto req = decodeSceneBody<protocol::PluginBuildRequest>(r.body);
  if (!req || base::TrimSpace(req->request).empty()) {
    net::HttpError(w, "request is required", 400);
    return;
  }
  d.logf("plugin build: %q", req->request);
  // No limit of its own: the build ends with the request.
  plugin::BuildOutcome out = plugins(d).builder.Build(r.ctx, req->request, req->context);
  json::Value answer = json::Value::object();
  // Goes in before the outcome is tested, so a failed build still shows its attempts.
  answer["build"] = json::ToValue(out.result);
  if (!out.status || !out.result.plugin) {
    // A build can end without an error and without a plugin; that case needs words of its own, as
    // there is no error to quote.
    answer["error"] = out.status ? std::string("the build gave no plugin") : out.status.error().Message();
    writeSceneAnswer(w, answer);
    return;
  }
  const plugin::Plugin& draft = *out.result.plugin;
  const auto start = std::chrono::steady_clock::now();
  // A failed preview does not end the answer: the draft exists, and its manifest and capabilities
  // below are what a person needs to decide on approving it.
  if (auto st = sendPreview(d, draft); !st) answer["error"] = "preview: " + st.error().Message();
  answer["preview_ms"] = msSince(start);
  answer["manifest"] = json::ToValue(draft.manifest);
  answer["capabilities"] = draft.manifest.capabilities.Summary();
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
  // Taken once, so the log and the answer state the same capabilities.
  const std::string caps = m.capabilities.Summary();
  d.logf("plugin %s %s installed; approved: %s", m.id, m.version, caps);
  answer["installed"] = m.id;
  answer["version"] = m.version;
  answer["capabilities"] = caps;
  writeSceneAnswer(w, answer);
}

// Answers an app's own request for a plugin, to that app alone. The steps run in a fixed order:
// the pairing gate, the installed plugin, the run, whether the app draws scenes, the send. The
// first that fails sends one SceneStatus with the request's id and ends the work.
void handleSceneRequest(Daemon& d, const std::shared_ptr<hubClient>& client, const protocol::SceneRequest& req) {
  auto fail = [&](const std::string& why) {
    protocol::SceneStatus status;
    status.request_id = req.request_id;
    status.error = why;
    d.sendTo(client, json::ToValue(status));
  };
  // Scenes carry code and session contents: an app the pairing gate keeps
  // from them is told so, and nothing runs for it.
  const std::string unpaired(protocol::kUnpairedRefusal);
  if (!d.clientSeesSessions(*client)) return fail(unpaired);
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
  // The id the app sent goes back with the scene, so it can match the scene to its request.
  ev.request_id = req.request_id;
  auto [count, st] = sendScene(d, std::vector<std::shared_ptr<hubClient>>{client}, out.result->scene, ev);
  if (!st) return fail(st.error().Message());
  // The gate closed while the plugin ran (the upgrade grace ended).
  if (count == 0) fail(unpaired);
}

// The newest answer of each session, at most `limit` of them. With no session to list, or a limit
// of zero or less, the result is null and not an empty array.
json::Value sessionSummaries(Daemon& d, int limit) {
  std::vector<registry::Session> all = d.reg->All();
  std::sort(all.begin(), all.end(), [](const registry::Session& a, const registry::Session& b) {
    // Sessions with an answer come before those without, and two without an answer count as equal.
    // Returning true for such a pair would break the strict ordering std::sort requires.
    if (!a.LastAnswer || !b.LastAnswer) return a.LastAnswer.has_value() && !b.LastAnswer.has_value();
    return a.LastAnswer->ts > b.LastAnswer->ts;
  });
  json::Value out = nullptr;
  int n = 0;
  for (const registry::Session& s : all) {
    if (n >= limit) break;
    // Skipped before n is raised, so a nested, continued or silent session does not use up the
    // limit.
    if (!s.LastAnswer || s.Nested || !s.ContinuedIn.empty()) continue;
    json::Value one = json::Value::object();
    // The custom name comes first, then the identity's name, then the project.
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
