// Briefing scenes on the daemon's side: the one evidence builder, wired to
// the model runner, the log, the uploads folder and a maker of video stills;
// background builds of kept briefings, at most two at once; the scene and
// buttons attached to the backlog item; each app's copy of the backlog
// adapted to what it draws; the scene shown with its spoken briefing.
//
// briefSceneState is made on first use while briefing scenes are on.
// Thread-safe: `mu` guards `building` and `posters`, a leaf lock held only
// while they are read or written, never during a build, a model call or a
// program run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "evidence/evidence.h"
#include "json/fwd.h"
#include "protocol/backlog.h"

namespace pellora::net {
class ResponseWriter;
class ServerRequest;
}  // namespace pellora::net

namespace pellora::daemon {

class Daemon;
struct hubClient;
struct lineScene;

class briefSceneState {
 public:
  evidence::Builder builder;
  // Two tokens at most: a build puts one in before it starts and takes it
  // out when it ends.
  base::Chan<int> slots{2};

  std::mutex mu;
  std::set<std::string> building;                // item ids whose background build runs
  std::map<std::string, std::string> posters;    // video upload -> still upload ("" when it failed)
};

// The builder, or null while briefing scenes are off.
const evidence::Builder* briefSceneBuilder(Daemon& d);

// Starts the build of every briefing waiting from before this start
// without a scene; Daemon::Run calls it once, after the backlog is loaded.
void backfillBriefingScenes(Daemon& d);

// The line scene of a waiting briefing spoken as `spoken`; null when it
// has no scene (or its scene does not validate).
std::shared_ptr<lineScene> briefingLineScene(Daemon& d, const std::string& spoken, const protocol::BacklogItem& item);

// POST /backlog/scene: builds the scene of the waiting briefing `item_id`
// in the request's own task and reports how it was chosen.
void handleBriefingScene(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r);

// One build of `item`, its log line, the scene and buttons attached, and
// the apps told when the item still waits.
evidence::Result attachBriefingScene(Daemon& d, const base::Context& ctx, const evidence::Builder& builder,
                                     const protocol::BacklogItem& item);

// The name of a still of the sent video `upload` in the uploads folder, or
// "": made once per name with ffmpeg.
std::string videoPoster(Daemon& d, const std::string& upload);

// The pieces of a build's log line: "scene, chosen model, 3 answers" or
// "no scene (nothing found)"; "transcript 12ms, github 840ms, total 860ms".
std::string sceneOutcome(const evidence::Result& r);
std::string timingLine(const std::map<std::string, std::int64_t>& timings);

// The item's scene with a cue that lights its decision block at the word
// where `spoken` reaches the question of `text`; null when the item has no
// readable scene.
json::Value briefingSceneDoc(const std::string& spoken, const std::string& text, const protocol::BacklogItem& item);
// Whether some object inside `v` has the text `id` as its "id".
bool hasID(const json::Value& v, const std::string& id);
// The 0-based index of the first word of the question of `text` (its last
// sentence ending in "?") in `spoken`; −1 when there is none or it is not said.
int questionWord(const std::string& spoken, const std::string& text);

}  // namespace pellora::daemon
