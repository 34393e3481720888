// Briefing scenes on the daemon's side: the builder and its model call,
// background builds with two slots, attaching, the start-up fill-in, video
// stills, the scene of a spoken briefing and POST /backlog/scene.
#include "daemon/briefscenes/briefscenes.h"

#include <nlohmann/json.hpp>

#include "backlog/store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/claude.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/replies/uploads.h"
#include "daemon/scenes/scenes.h"
#include "daemon/turn/backlog.h"
#include "json/marshal.h"
#include "json/record.h"
#include "json/parse.h"
#include "net/server.h"
#include "protocol/scene.h"
#include "protocol/uploads.h"
#include "registry/registry.h"
#include "scene/scene.h"

namespace pellora::daemon {
namespace {

// Builds scenes for waiting briefings and attaches them to the backlog. Background, start-up and
// HTTP builds meet in attachBriefingScene, which runs the shared evidence builder, logs the
// outcome, stores the scene by item id and tells the apps. The builder calls back into the daemon
// for model replies and video stills. briefSceneBuilder has to succeed before kept->scenes is
// used, since it creates that state. When a briefing is spoken, its stored scene is copied and may
// gain a cue timed to the question.
constexpr base::Duration kSceneModelLimit = base::seconds(45);
// Covers a whole background build, so the model call's 45 seconds are spent inside these 120.
constexpr base::Duration kSceneBuildLimit = base::seconds(120);
constexpr base::Duration kStillLimit = base::seconds(20);

// Fields come from the item first; the registry adds the transcript path and fills in the folder
// only when the item has none. If the session is no longer registered, the transcript path stays
// empty.
evidence::Briefing briefingOf(Daemon& d, const protocol::BacklogItem& item) {
  evidence::Briefing b{.ID = item.id,
                       .SessionID = item.session_id,
                       .TurnID = item.turn_id,
                       .Name = item.identity.name,
                       .Project = item.project,
                       .Cwd = item.cwd,
                       .Transcript = "",
                       .Text = item.text,
                       .NeedsInput = item.needs_input,
                       .TS = item.ts};
  if (auto s = d.reg->Get(item.session_id)) {
    b.Transcript = s->TranscriptPath;
    if (b.Cwd.empty()) b.Cwd = s->Cwd;
  }
  return b;
}

}  // namespace

// The setting is tested before call_once, so calls made while scenes are off leave the state null
// and the once flag unused. The returned pointer points into kept->scenes and must not outlive it.
const evidence::Builder* briefSceneBuilder(Daemon& d) {
  if (!d.cfg.BriefingScenesEnabled) return nullptr;
  std::call_once(d.kept->scenesOnce, [&d] {
    auto state = std::make_unique<briefSceneState>();
    // This reference stays good after the state is moved into kept, because moving a unique_ptr
    // does not move the object it owns. The callbacks hold the daemon by reference, so the daemon
    // must outlive the builder.
    evidence::Builder& b = state->builder;
    b.Uploads = d.cfg.StateDir.empty() ? "" : uploadsDir(d.cfg.StateDir);
    b.Poster = [&d](const std::string& upload) { return videoPoster(d, upload); };
    b.Logf = d.logf;
    b.Ask = [&d](const base::Context& ctx, const std::string& prompt) -> base::Result<std::string> {
      // Derived from the build's context, so the call ends at 45 seconds or when the build ends,
      // whichever comes first.
      base::Context limited = ctx.WithTimeout(kSceneModelLimit);
      brief::ClaudeCLI cli;
      cli.Binary = d.cfg.SummarizeCommand;
      cli.Model = d.cfg.RouteModel;
      cli.NoThinking = true;
      cli.Dir = neutralDir(d);
      auto reply = cli.run(limited, "Answer exactly as asked, with JSON only.", prompt, "briefing scene");
      limited.Cancel();
      return reply;
    };
    d.kept->scenes = std::move(state);
  });
  return &d.kept->scenes->builder;
}

// Returns at once and leaves the build to a background task. An id stays in `building` from here
// until its task ends, so a second request for the same item in that time does nothing.
void Daemon::buildBriefingScene(const protocol::BacklogItem& item) {
  const evidence::Builder* builder = briefSceneBuilder(*this);
  if (builder == nullptr) return;
  briefSceneState& st = *kept->scenes;
  {
    std::lock_guard lock(st.mu);
    if (!st.building.insert(item.id).second) return;
  }
  base::Context run = runningContext();
  // The item is captured by value because the caller's reference may be gone by the time the task
  // gets a slot.
  auto started = background->Go([this, builder, item, run, &st] {
    // Waiting for a slot does not count against the build's time; both end
    // when the daemon stops.
    if (st.slots.Send(run, 1)) {
      // The 120 seconds start once a slot is held, so an item queued behind two slow builds still
      // gets its full time.
      base::Context limited = run.WithTimeout(kSceneBuildLimit);
      (void)attachBriefingScene(*this, limited, *builder, item);
      limited.Cancel();
      (void)st.slots.TryReceive();
    }
    // Reached whether or not a slot was obtained; otherwise the id would block later builds of
    // this item.
    std::lock_guard lock(st.mu);
    st.building.erase(item.id);
  });
  // A task that was not started cannot clear its own id, so it is cleared here.
  if (!started) {
    std::lock_guard lock(st.mu);
    st.building.erase(item.id);
  }
}

// Works in the caller's task and returns the build's result even when nothing was attached, which
// lets the HTTP handler report on it.
evidence::Result attachBriefingScene(Daemon& d, const base::Context& ctx, const evidence::Builder& builder,
                                     const protocol::BacklogItem& item) {
  evidence::Result r = builder.Build(ctx, briefingOf(d, item));
  // Logged before the early returns, so a build that found nothing also leaves a line with its
  // reason and timings.
  d.logf("briefing scene %s (%s): %s; found [%s], shown [%s]; %s", item.id,
         item.identity.name.empty() ? item.project : item.identity.name, sceneOutcome(r), base::Join(r.Found, " | "),
         base::Join(r.Shown, ", "), timingLine(r.Timings));
  if (r.Scene.is_null()) return r;
  // A scene that cannot be encoded is not stored, since the backlog could neither save it nor send
  // it.
  if (!json::Marshal(r.Scene)) return r;
  // There are three outcomes: true means the item still waits and now has the scene, false means
  // it has left the backlog and the apps hear nothing, and an error is logged and still broadcast.
  auto attached = d.backlog->Attach(item.id, r.Scene, r.Options);
  if (!attached) d.logf("briefing scene %s: saving: %v", item.id, attached.error());
  // An error means the record was found and changed, and only saving failed.
  if (!attached || *attached) d.broadcastBacklog();
  return r;
}

// Items that already have a scene are skipped. A build that finds nothing attaches nothing, so
// such an item is tried again at the next start. Each item gets its own task, and the slots hold
// back all but two.
void backfillBriefingScenes(Daemon& d) {
  if (briefSceneBuilder(d) == nullptr) return;
  int count = 0;
  for (const protocol::BacklogItem& item : d.backlog->Waiting()) {
    if (!item.scene.is_null()) continue;
    d.buildBriefingScene(item);
    ++count;
  }
  if (count > 0) d.logf("briefing scenes: building %d for briefings waiting from before this start", count);
}

// Gives the remembered answer if there is one, otherwise runs ffmpeg in the caller's task, so a
// build waits here for up to 20 seconds.
std::string videoPoster(Daemon& d, const std::string& upload) {
  if (briefSceneBuilder(d) == nullptr) return "";
  briefSceneState& st = *d.kept->scenes;
  {
    // The lock is dropped before ffmpeg runs, so other builds can use the shared maps meanwhile.
    // An empty entry counts as an answer: it marks a still that failed and is not tried again.
    std::lock_guard lock(st.mu);
    if (auto it = st.posters.find(upload); it != st.posters.end()) return it->second;
  }
  std::string program = d.cfg.FFmpegPath;
  // The configured path wins over a search of PATH. Finding no program is not remembered, so
  // installing ffmpeg later takes effect on the next call.
  if (program.empty()) {
    auto found = base::LookPath("ffmpeg");
    if (!found) return "";
    program = *found;
  }
  if (d.cfg.StateDir.empty()) return "";
  const std::string dir = uploadsDir(d.cfg.StateDir);
  // An upload name, so GET /uploads serves the still and pruning ends it.
  auto named = protocol::NewUploadName(base::Time::Now(), "jpg");
  if (!named) {
    d.logf("briefing scene: no still from %s: %v", upload, named.error());
    std::lock_guard lock(st.mu);
    st.posters[upload] = "";
    return "";
  }
  const std::string still = *named;
  const std::string stillPath = base::Join(dir, still);

  base::RunOptions opts;
  // Seeks one second in and writes a single frame. The width is capped at 960 and -2 keeps the
  // proportions with an even height: 1920x1080 becomes 960x540, while 320x240 keeps its size.
  opts.args = {program, "-nostdin", "-loglevel", "error", "-y", "-ss", "1", "-i", base::Join(dir, upload),
               "-frames:v", "1", "-vf", "scale='min(960,iw)':-2", stillPath};
  opts.timeout = kStillLimit;
  opts.kill_group_after = true;
  auto ran = base::Run(opts);
  std::string result;
  if (!ran) {
    d.logf("briefing scene: no still from %s: %v %s", upload, ran.error(), "");
  } else if (!ran->exit.Success()) {
    const std::string why = ran->timed_out ? "signal: killed (after the time limit)" : ran->exit.String();
    d.logf("briefing scene: no still from %s: %s %s", upload, why,
           base::TrimSpace(ran->stdout_text + ran->stderr_text));
  } else if (auto info = base::Stat(stillPath); info && info->is_regular && info->size > 0) {
    // ffmpeg can exit with success and write no frame, for instance when the video is shorter than
    // the seek, so the name counts only once a non-empty file exists.
    result = still;
  }
  std::lock_guard lock(st.mu);
  // Failures are stored as well, as an empty name.
  st.posters[upload] = result;
  return result;
}

std::string sceneOutcome(const evidence::Result& r) {
  if (r.Scene.is_null()) return "no scene (" + r.How + ")";
  std::string out = "scene, chosen " + r.How;
  if (!r.Options.empty()) out += base::Sprintf(", %d answers", r.Options.size());
  return out;
}

// The keys are listed here to print in the order of the work; the map itself would iterate
// alphabetically, with choose first. Steps without a timing are left out.
std::string timingLine(const std::map<std::string, std::int64_t>& timings) {
  std::vector<std::string> parts;
  for (const char* key : {"transcript", "github", "choose", "total"}) {
    if (auto it = timings.find(key); it != timings.end()) parts.push_back(base::Sprintf("%s %dms", key, it->second));
  }
  return base::Join(parts, ", ");
}

// Searches depth first through objects and arrays. Only a text id matches, so
// {"name":"decision","id":7} does not contain "decision".
bool hasID(const json::Value& v, const std::string& id) {
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return true;
    }
    for (const auto& [key, member] : v.items()) {
      if (hasID(member, id)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const auto& element : v) {
      if (hasID(element, id)) return true;
    }
  }
  return false;
}

int questionWord(const std::string& spoken, const std::string& text) {
  const std::size_t q = text.rfind('?');
  if (q == std::string::npos) return -1;
  // With the mark at position 0, q - 1 would wrap round and search the whole text, so that case is
  // handled apart.
  const std::size_t before = q == 0 ? std::string::npos : text.find_last_of(".!?", q - 1);
  const std::size_t from = before == std::string::npos ? 0 : before + 1;
  const std::string question = base::TrimSpace(std::string_view(text).substr(from, q + 1 - from));
  if (question.empty()) return -1;
  const std::size_t i = spoken.rfind(question);
  if (i == std::string::npos) return -1;
  return static_cast<int>(base::Fields(std::string_view(spoken).substr(0, i)).size());
}

json::Value briefingSceneDoc(const std::string& spoken, const std::string& text, const protocol::BacklogItem& item) {
  if (item.scene.is_null()) return nullptr;
  auto encoded = json::Marshal(item.scene);
  if (!encoded) return nullptr;
  // Decoding the encoded scene checks it and yields a separate document, so the cue added below
  // never reaches the stored item.
  auto decoded = scene::decode(*encoded);
  if (!decoded || !decoded->is_object()) return nullptr;
  json::Value doc = std::move(*decoded);
  auto root = doc.find("root");
  // Without a decision block or a spoken question the scene is still shown, just without the extra
  // cue.
  if (root == doc.end() || !hasID(*root, "decision")) return doc;
  const int n = questionWord(spoken, text);
  if (n < 0) return doc;
  // Cues already in the scene are kept and the new one goes last; a missing or malformed list is
  // replaced by an empty one.
  json::Value cues = doc.contains("cues") && doc["cues"].is_array() ? doc["cues"] : json::Value::array();
  json::Value cue = json::Value::object();
  cue["word"] = n;
  cue["do"] = "light";
  cue["target"] = "decision";
  cues.push_back(std::move(cue));
  doc["cues"] = std::move(cues);
  return doc;
}

std::shared_ptr<lineScene> briefingLineScene(Daemon& d, const std::string& spoken, const protocol::BacklogItem& item) {
  json::Value doc = briefingSceneDoc(spoken, item.text, item);
  // Checked before a scene id is drawn, so a briefing without a scene uses none up.
  if (doc.is_null()) return nullptr;
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "briefing";
  ev.say = spoken;
  return newLineScene(d, doc, std::move(ev));
}

void handleBriefingScene(Daemon& d, net::ResponseWriter& w, net::ServerRequest& r) {
  auto body = json::ParseFirstValue(r.body);
  std::string itemID;
  if (body && body->is_object()) {
    if (auto it = body->find("item_id"); it != body->end() && it->is_string()) itemID = it->get<std::string>();
  }
  // A malformed request gets status 400; the later failures are answered as JSON with an "error"
  // text.
  if (!body || !body->is_object() || itemID.empty()) return net::HttpError(w, "item_id is required", 400);
  auto fail = [&w](const std::string& message) {
    json::Value out = json::Value::object();
    out["error"] = message;
    writeJSON(w, json::Marshal(out));
  };
  const evidence::Builder* builder = briefSceneBuilder(d);
  if (builder == nullptr) return fail("briefing scenes are off (briefing_scenes in the config)");
  std::optional<protocol::BacklogItem> item;
  for (protocol::BacklogItem& it : d.backlog->Items()) {
    if (it.id == itemID) {
      item = std::move(it);
      break;
    }
  }
  if (!item) return fail("no briefing " + itemID + " is waiting");

  // Runs under the request's context and takes no slot, so it does not wait for background builds,
  // and kSceneBuildLimit does not apply.
  evidence::Result res = attachBriefingScene(d, r.ctx, *builder, *item);
  json::Value out = json::Value::object();
  out["item_id"] = item->id;
  out["text"] = item->text;
  out["how"] = res.How;
  out["found"] = res.Found;
  out["shown"] = res.Shown;
  json::Value timings = json::Value::object();
  for (const auto& [key, ms] : res.Timings) timings[key] = ms;
  out["timings"] = std::move(timings);
  // Left out when nothing was built; "how" then gives the reason. A scene here does not prove it
  // was attached, as the item may have left the backlog during the build.
  if (!res.Scene.is_null()) out["scene"] = res.Scene;
  if (!res.Options.empty()) {
    json::Value options = json::Value::array();
    for (const protocol::BriefingOption& o : res.Options) options.push_back(json::ToValue(o));
    out["options"] = std::move(options);
  }
  writeJSON(w, json::Marshal(out));
}

}  // namespace pellora::daemon
