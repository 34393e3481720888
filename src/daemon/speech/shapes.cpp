// Project pictograms in the daemon: dressing identities with the stored
// drawing, drawing a project in the background (a noun from the
// configuration, the model or the project's name; the image model; the ink
// mask; the store), and sending drawings to the apps.
#include "daemon/speech/shapes.h"
#include "daemon/speech/speech.h"

#include <algorithm>

#include "base/base64.h"
#include "base/context.h"
#include "base/strings.h"
#include "brief/noun.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "protocol/session.h"
#include "registry/registry.h"
#include "shape/shape.h"

namespace pellora::daemon {

namespace {

// Gives each project a drawing, made once in the background and shared by its sessions. Dressing
// an identity looks in the store; if no suitable drawing is there, it starts a task that settles a
// noun, has it drawn, reduces the image, stores it, and then tells the apps and updates the
// project's sessions. The keeper object holds what these tasks share: the store, the set of
// projects being drawn, the sessions that have already asked, and the nouns chosen but not yet
// finished. A separate function sends stored drawings to a single client.
constexpr std::size_t kReadmeBytes = 6000;
constexpr int kNounAsks = 2;
constexpr int kCwdPasses = 10;
constexpr base::Duration kCwdWait = std::chrono::milliseconds(200);

base::Duration roundTo100ms(base::Duration d) {
  // Adding half a step before the integer division rounds to the nearest step: 1240 ms becomes
  // 1290 and then 1200, while 1250 ms becomes 1300.
  constexpr base::Duration step = std::chrono::milliseconds(100);
  return (d + step / 2) / step * step;
}

protocol::Shape shapeFrame(const std::string& id, const std::string& noun, std::string_view png) {
  protocol::Shape frame;
  frame.shape_id = id;
  frame.noun = noun;
  frame.image.assign(png.begin(), png.end());
  return frame;
}

}  // namespace

// Background drawings use the keeper's mutex and sets until their last statement, so the members
// must outlive them.
shapeKeeper::~shapeKeeper() { tasks.Wait(); }

// A null result means the feature is off; dressing and sending test for that before they touch the
// keeper.
std::unique_ptr<shapeKeeper> newShapeKeeper(const config::Resolved& cfg, const base::LogFunc& logf,
                                            std::shared_ptr<brief::NounPicker> picker) {
  if (!cfg.ShapesEnabled) {
    logf("shapes: off, %s; sessions keep the sphere", cfg.ShapesUnavailableReason());
    return nullptr;
  }
  auto store = shape::Store::Open(cfg.ShapesPath);
  if (!store) {
    logf("shapes: off, cannot open %s: %v; sessions keep the sphere", cfg.ShapesPath, store.error());
    return nullptr;
  }
  logf("shapes: drawing with %s", cfg.ShapeModel);
  auto keeper = std::make_unique<shapeKeeper>();
  keeper->store = std::move(*store);
  auto drawer = std::make_unique<shape::WorkersAI>();
  // The same Workers AI host as the speech fallback, so that one setting
  // points both at a stand-in.
  useCloudflare(*drawer, cfg);
  drawer->Model = cfg.ShapeModel;
  keeper->drawer = std::move(drawer);
  keeper->picker = std::move(picker);
  keeper->logf = logf;
  return keeper;
}

protocol::Identity Daemon::dressShape(const std::string& project, const registry::Session& s, protocol::Identity id) {
  if (!shapes || project.empty() || project == "unknown") return id;
  std::string wanted;
  if (auto it = cfg.Identities.find(project); it != cfg.Identities.end()) wanted = shape::CleanNoun(it->second.Shape);
  std::optional<shape::Entry> entry = shapes->store->Lookup(project);
  // Without a configured noun, whatever is stored will do. With one, the stored noun must equal
  // it: "fox" in the store and "owl" in the configuration start a new drawing.
  if (entry && (wanted.empty() || wanted == entry->Noun)) {
    id.shape = entry->Noun;
    id.shape_id = entry->ShapeID;
    return id;
  }
  // The drawing does not exist yet, so the identity carries the configured noun, or an empty one,
  // until the finished task updates the session.
  id.shape = wanted;
  startDrawing(project, s.SessionID, wanted);
  return id;
}

void Daemon::startDrawing(const std::string& project, const std::string& session_id, const std::string& wanted) {
  {
    std::lock_guard lock(shapes->mu);
    // Tested before the session is marked as having tried, so a session that arrives during a
    // drawing can still start one later if that drawing fails.
    if (shapes->inflight.count(project)) return;
    auto& sessions = shapes->tried[project];
    // A session id starts at most one drawing per project, so a failing image service is not
    // called again each time the same session is dressed.
    if (!sessions.insert(session_id).second) return;
    shapes->inflight.insert(project);
  }
  auto started = shapes->tasks.Go([this, project, wanted] {
    drawShape(runningContext(), project, wanted);
    std::lock_guard lock(shapes->mu);
    shapes->inflight.erase(project);
  });
  if (!started) {
    std::lock_guard lock(shapes->mu);
    // The task that would have cleared this mark will not run, and a mark left behind would block
    // the project's later drawings.
    shapes->inflight.erase(project);
  }
}

void Daemon::drawShape(const base::Context& ctx, const std::string& project, const std::string& wanted) {
  const base::SteadyTime start = base::SteadyNow();
  std::string noun = wanted;
  if (noun.empty()) {
    // Held for the whole choice, so that two projects choosing at once take turns and the second
    // sees the first one's noun. The keeper's other mutex is taken just for the entry afterwards,
    // because choosing locks it as well.
    std::lock_guard choosing(shapes->choosing);
    noun = chooseNoun(ctx, project);
    std::lock_guard lock(shapes->mu);
    shapes->chosen[project] = noun;
  }
  // Drops the noun's reservation on every way out of the function. After a success the sessions'
  // own records carry the noun, so it still counts as used while one of them is live.
  struct forget {
    shapeKeeper& k;
    const std::string& project;
    ~forget() {
      std::lock_guard lock(k.mu);
      k.chosen.erase(project);
    }
  } forgotten{*shapes, project};

  auto image = shapes->drawer->Draw(ctx, noun);
  if (!image) {
    logf("shapes: drawing %q for %s failed, will try again when a session of it next registers: %v", noun, project,
         image.error());
    return;
  }
  auto png = shape::Ink(*image);
  if (!png || png->empty()) {
    logf("shapes: the drawing of %q for %s had nothing usable in it (err %v); will try again later", noun, project,
         png ? std::string("<nil>") : png.error().Message());
    return;
  }
  // Stored before anything is announced, so that an id the apps hear of can also be read back for
  // clients that connect later.
  auto entry = shapes->store->Put(project, noun, *png);
  if (!entry) {
    logf("shapes: storing the drawing for %s failed: %v", project, entry.error());
    return;
  }
  logf("shapes: %s is drawn as %q (%s, %d bytes) in %s", project, noun, entry->ShapeID, png->size(),
       roundTo100ms(base::SteadyNow() - start));
  // The image goes out before the sessions that refer to its id, so an app can already have it
  // when it sees the id.
  hub->broadcast(json::ToValue(shapeFrame(entry->ShapeID, noun, *png)));
  for (const auto& s : reg->All()) {
    if (s.Project != project) continue;
    registry::Session updated = reg->Update(s.SessionID, [&](registry::Session& rec) {
      rec.Identity.shape = noun;
      rec.Identity.shape_id = entry->ShapeID;
    });
    announceSession(updated);
  }
}

std::string Daemon::chooseNoun(const base::Context& ctx, const std::string& project) {
  std::string dir = projectCwd(ctx, project);
  std::vector<std::string> avoid = nounsInUse(project);
  if (!shapes->picker) return shape::FallbackNoun(project);
  brief::NounInput input{project, shape::ReadmeExcerpt(dir, kReadmeBytes), avoid};
  // An unusable or taken noun uses up one ask, while an error ends the asking at once. With "fox"
  // in use, the answers "fox" then "owl" give "owl"; "fox" twice gives the fallback noun.
  for (int ask = 0; ask < kNounAsks; ++ask) {
    brief::RetryOutcome answer = brief::NounWithRetry(ctx, *shapes->picker, input);
    if (answer.err) {
      logf("shapes: choosing a noun for %s failed, drawing it as its folder name: %v", project, *answer.err);
      return shape::FallbackNoun(project);
    }
    std::string noun = shape::CleanNoun(answer.text);
    if (noun.empty()) {
      logf("shapes: %q is not a usable noun for %s", base::TrimSpace(answer.text), project);
      continue;
    }
    if (std::find(avoid.begin(), avoid.end(), noun) != avoid.end()) {
      logf("shapes: %q for %s is already used by another session, asking again", noun, project);
      continue;
    }
    return noun;
  }
  return shape::FallbackNoun(project);
}

std::vector<std::string> Daemon::nounsInUse(const std::string& project) {
  std::vector<std::string> avoid;
  auto add = [&](const std::string& noun) {
    if (!noun.empty() && std::find(avoid.begin(), avoid.end(), noun) == avoid.end()) avoid.push_back(noun);
  };
  for (const auto& s : liveSessions()) {
    // The project's own noun is left out, so drawing it again may settle on the same one.
    if (s.Project != project) add(s.Identity.shape);
  }
  std::lock_guard lock(shapes->mu);
  // Adds nouns of drawings still under way, which no session record shows yet.
  for (const auto& [other, noun] : shapes->chosen) {
    if (other != project) add(noun);
  }
  return avoid;
}

std::string Daemon::projectCwd(const base::Context& ctx, const std::string& project) {
  for (int pass = 0; pass < kCwdPasses; ++pass) {
    for (const auto& s : reg->All()) {
      if (s.Project == project && !s.Cwd.empty()) return s.Cwd;
    }
    // The registry may not hold a session with a directory yet, so the search is repeated. Ten
    // passes have nine waits of 200 ms between them, at most about 1.8 seconds, and the last pass
    // ends without waiting.
    if (pass + 1 == kCwdPasses || ctx.WaitFor(kCwdWait)) break;
  }
  return "";
}

base::Status Daemon::sendShapes(const base::Context& ctx, const clientRef& client,
                                const std::vector<protocol::SessionView>& sessions) {
  if (!shapes) return {};
  std::set<std::string> sent;
  for (const auto& view : sessions) {
    const std::string& id = view.identity.shape_id;
    // Sessions of one project share a drawing, so an id is handled once per call; it counts as
    // handled even if reading it fails.
    if (id.empty() || !sent.insert(id).second) continue;
    auto png = shapes->store->Image(id);
    if (!png) {
      logf("shapes: %s refers to drawing %s, which cannot be read: %v", view.project, id, png.error());
      continue;
    }
    // A failed write ends the sending and is returned to the caller, whereas an unreadable drawing
    // above is just logged and passed over.
    if (auto st = client->write(ctx, outbound::text(json::ToValue(shapeFrame(id, view.identity.shape, *png)))); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace pellora::daemon
