// The scene host: scene ids, and the scenes held back for their spoken
// lines. A line scene waits under its line's audio id until the line's audio
// is ready, and is then sent to the apps (Daemon::releaseScene), or is
// dropped with its line. Thread-safe: `mu` guards `seq` and the table, a
// leaf lock (taken under Daemon::mu by sayPart, never the other way round)
// held for one increment or one map operation, never while sending.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/api.h"
#include "plugin/builder.h"
#include "plugin/runtime.h"
#include "plugin/store.h"
#include "protocol/scene.h"

namespace pellora::net {
class ResponseWriter;
class ServerRequest;
}  // namespace pellora::net

namespace pellora::daemon {

class Daemon;
struct hubClient;

// A scene to be sent when its line's audio is ready.
struct lineScene {
  protocol::Scene event;  // the frame, with `await` set
  // The document as validation read it back; this is what is sent, adapted
  // to each app.
  json::Value resolved;
  // The document as it was serialised when the line scene was made, numbers
  // as written; the persona's feed keeps it beside the line.
  json::Value raw;
  // Runs once after the scene's send attempt (after a failed one too),
  // never when the scene is dropped.
  std::function<void()> onSent;
};

// The plugin machinery of the scene host: the store on "plugins" in the
// state directory, the runner whose data calls `api` answers, and the
// builder. Made once (Daemon::plugins) and read-only afterwards.
struct pluginKit {
  plugin::Store store;
  plugin::HostAPI api;
  plugin::Runner runner;
  plugin::Builder builder;
};

class sceneHost {
 public:
  // A new scene id, "s%d-%d": the Unix time in seconds modulo 100000 and the
  // run's next sequence number (the first is 1).
  std::string nextID();

  void wait(const std::string& id, std::shared_ptr<lineScene> scene);
  // The scene waiting under the id, taken out; none when nothing waits.
  std::shared_ptr<lineScene> take(const std::string& id);

 private:
  friend pluginKit& plugins(Daemon& d);
  std::once_flag once;
  std::unique_ptr<pluginKit> kit;  // set under `once`

  std::mutex mu;
  int seq = 0;
  std::map<std::string, std::shared_ptr<lineScene>> waiting;  // audio id -> scene
};

// The one road of scenes to the apps. Validates `doc` once, then hands
// each recipient (`to`, or every app that draws scenes when absent) a
// `scene` frame of `ev` with the document adapted to the node types it
// draws. Only apps the pairing gate lets session contents reach are
// recipients, listed or not. Returns how many apps got the frame, and the
// error that stopped the send ("scene does not validate: ...", or a
// document that cannot be written, with the count so far). Thread-safe;
// takes no lock of the scene host.
std::pair<int, base::Status> sendScene(Daemon& d, const std::optional<std::vector<std::shared_ptr<hubClient>>>& to,
                                       const json::Value& doc, protocol::Scene ev);

// A line scene of `doc` for Daemon::sayPart, `ev` marked as awaiting its
// line; null (the reason logged) when the document does not serialise or
// validate, and the line is then spoken without a picture.
std::shared_ptr<lineScene> newLineScene(Daemon& d, const json::Value& doc, protocol::Scene ev);

// The scene and plugin routes of the local API (routes.cpp), bound by
// Daemon::routes.
void handleSceneRun(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handleSceneShow(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handlePluginList(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handlePluginPreview(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handlePluginApprove(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handleSceneAsk(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);
void handlePluginBuild(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);

// One model call for a prompt, under 60 s at most: the configured model
// command and quick-decision model, without thinking, in the neutral
// working directory. The answer's text, or the model layer's error.
base::Result<std::string> askModel(Daemon& d, const base::Context& ctx, const std::string& prompt);

// An app's scene_request: the plugin runs under 70 s of its own, and its
// scene goes to this app alone; any failure answers a scene_status.
void handleSceneRequest(Daemon& d, const std::shared_ptr<hubClient>& client, const protocol::SceneRequest& req);

// Runs an installed plugin and shows its scene at once, or says `say` with
// it. The information object always holds `plugin`; it gains `run` once the
// plugin ran and `scene_id` once the scene went out or its line was queued.
std::pair<json::Value, base::Status> showPlugin(Daemon& d, const base::Context& ctx, const std::string& id,
                                                const json::Value& params, const std::string& say);
// Summaries of the sessions that answered, newest answer first, at most
// `limit`; null when none qualifies.
json::Value sessionSummaries(Daemon& d, int limit);
// The plugin store, runner and builder, set up on first use; thread-safe.
pluginKit& plugins(Daemon& d);
// The working directory of model calls that belong to no project:
// "model-cwd" in the state directory, else the temporary directory.
std::string neutralDir(Daemon& d);

}  // namespace pellora::daemon
