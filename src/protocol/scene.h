// Scene, plugin, style, conversation-mode and command-line records: scenes
// shown on the phone and the requests that ask for them, the plugin builder's
// requests, the answer style and conversation mode as the apps read and
// change them, and the command line's say, walk and catch-up requests. Plain
// values: a record is safe to copy between threads; one object is not for
// concurrent writes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// A plugin's parameters: any JSON values by name, written in ascending order
// of their names.
using SceneParams = std::map<std::string, json::Value>;

// Daemon to app, "scene": a scene to show.
struct Scene {
  std::string type{kTypeScene};
  std::string scene_id;
  std::string plugin;   // the plugin that drew it
  std::string version;  // that plugin's version
  bool preview = false;  // drawn by a plugin that is not approved yet
  std::string say;       // said while it is shown
  std::string request_id;  // the SceneRequest it answers
  // The scene belongs to the spoken line whose Speaking names it and is
  // shown with that line rather than at once.
  bool await = false;
  json::Value scene;  // the scene document, as it is
};

// App to daemon, "scene_request": ask a plugin for a scene.
struct SceneRequest {
  std::string type{kTypeSceneRequest};
  std::string request_id;  // echoed in the answer
  std::string plugin;
  SceneParams params;
};

// Daemon to app, "scene_status": a scene request failed or finished.
struct SceneStatus {
  std::string type{kTypeSceneStatus};
  std::string request_id;
  bool ok = false;  // a scene was sent
  std::string error;
};

// The body of POST /scene/show: a scene document, or a built-in sample.
struct SceneShowRequest {
  json::Value scene;   // the document to show; null when a sample is named
  std::string sample;  // the name of a built-in sample scene
  std::string say;
};

// The body of POST /scene: run a plugin and show its scene.
struct SceneRunRequest {
  std::string plugin;  // required
  SceneParams params;
  std::string say;
};

// The body of POST /scene/ask: a request in words; a model picks the plugin.
struct SceneAskRequest {
  std::string text;  // required
};

// The body of POST /plugins/build: have a model write a new plugin.
struct PluginBuildRequest {
  std::string request;  // what the plugin is to show
  std::string context;  // more background for the model
};

// The body of POST /plugins/preview and POST /plugins/approve.
struct PluginApproveRequest {
  std::string draft_id;
};

// Daemon to app, "style": the answer style in force.
struct Style {
  std::string type{kTypeStyle};
  std::string text;  // what sessions are told
  std::string default_;  // "default" on the wire (a keyword in C++): the built-in text
  bool customised = false;
  std::string source;  // where the text comes from
  bool enabled = false;  // the style is given to sessions at all
  std::map<std::string, bool> projects;  // per project; {} when none
  std::string error;  // why the last change failed
};

// App to daemon, "style_set": replace the style text.
struct StyleSet {
  std::string type{kTypeStyleSet};
  std::string text;
};

// App to daemon, "style_project": turn the style on or off for one project.
struct StyleProject {
  std::string type{kTypeStyleProject};
  std::string project;
  // nullopt (written as null) makes the project follow the machine-wide
  // setting again.
  std::optional<bool> enabled;
};

// Daemon to app, "conversation_mode": conversation mode changed or could not
// be changed.
struct ConversationMode {
  std::string type{kTypeConversationMode};
  std::optional<bool> enabled;  // nullopt leaves the member out
  double silence_seconds = 0;
  std::string error;
};

// App to daemon, "conversation_mode_set".
struct ConversationModeSet {
  std::string type{kTypeConversationModeSet};
  bool enabled = false;
  std::string why;  // what made the app change it
};

// The body of POST /say: speak a text.
struct SayRequest {
  std::string text;   // required
  std::string voice;  // instead of the persona's
};

// The body of POST /walk: start a walkthrough.
struct WalkRequest {
  std::string text;  // what to walk through, in words
  std::string project;
  std::string dir;
  int seconds = 0;  // how long it should take
};

// The body of POST /catchup: a project catch-up.
struct CatchUpRequest {
  std::string project;  // empty for all projects
  int item = 0;         // a catch-up item to open
};

void to_json(json::Value& j, const Scene& v);
void from_json(json::Reader& r, Scene& v);
void to_json(json::Value& j, const SceneRequest& v);
void from_json(json::Reader& r, SceneRequest& v);
void to_json(json::Value& j, const SceneStatus& v);
void from_json(json::Reader& r, SceneStatus& v);
void to_json(json::Value& j, const SceneShowRequest& v);
void from_json(json::Reader& r, SceneShowRequest& v);
void to_json(json::Value& j, const SceneRunRequest& v);
void from_json(json::Reader& r, SceneRunRequest& v);
void to_json(json::Value& j, const SceneAskRequest& v);
void from_json(json::Reader& r, SceneAskRequest& v);
void to_json(json::Value& j, const PluginBuildRequest& v);
void from_json(json::Reader& r, PluginBuildRequest& v);
void to_json(json::Value& j, const PluginApproveRequest& v);
void from_json(json::Reader& r, PluginApproveRequest& v);
void to_json(json::Value& j, const Style& v);
void from_json(json::Reader& r, Style& v);
void to_json(json::Value& j, const StyleSet& v);
void from_json(json::Reader& r, StyleSet& v);
void to_json(json::Value& j, const StyleProject& v);
void from_json(json::Reader& r, StyleProject& v);
void to_json(json::Value& j, const ConversationMode& v);
void from_json(json::Reader& r, ConversationMode& v);
void to_json(json::Value& j, const ConversationModeSet& v);
void from_json(json::Reader& r, ConversationModeSet& v);
void to_json(json::Value& j, const SayRequest& v);
void from_json(json::Reader& r, SayRequest& v);
void to_json(json::Value& j, const WalkRequest& v);
void from_json(json::Reader& r, WalkRequest& v);
void to_json(json::Value& j, const CatchUpRequest& v);
void from_json(json::Reader& r, CatchUpRequest& v);

}  // namespace pellora::protocol
