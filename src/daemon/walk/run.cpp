// Running one walkthrough request: the daemon's one builder, the sessions
// it may walk through, and the run that turns the builder's events into
// what the user hears and sees while the tour is still being planned.
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "brief/claude.h"
#include "catchup/claudemodel.h"
#include "config/config.h"
#include "daemon/call/code.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/scenes/scenes.h"
#include "daemon/walk/walk.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "naming/naming.h"
#include "scene/scene.h"
#include "walk/scenes.h"

namespace pellora::daemon {

namespace {

// Whole milliseconds of a duration, truncated.
std::int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The daemon's logger as the walk library's log function; it goes through
// `d.logf` at each line, so a logger set after the brain is built is used.
base::LogFunc walkLog(Daemon& d) {
  // The line is an argument to "%s", not the format itself, so a percent sign in it is printed as
  // it stands. The function refers to `d` and must not outlive it.
  return base::LogFunc([&d](std::string_view line) { d.logf("%s", line); });
}

// "1 file", "3 files".
std::string fileCount(int n) { return n == 1 ? "1 file" : base::Sprintf("%d %ss", n, "file"); }

// Shows the builder's progress scene to every app that draws scenes.
void showWalkProgress(Daemon& d, const walk::Material* mat, walkTiming& timing, const walk::Progress& p) {
  // The scene goes through JSON text and back, so it passes the same decoder as other scene text.
  // A scene that fails to decode is dropped quietly and the run goes on. The first-scene time is
  // marked only if at least one app received it.
  json::Value doc;
  try {
    auto decoded = scene::decode(walk::ProgressScene(mat, p).dump());
    if (!decoded) return;
    doc = std::move(*decoded);
  } catch (const json::Value::exception&) {
    return;  // text that cannot be written as JSON: no scene for this report
  }
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = "walkthrough";
  auto [count, st] = sendScene(d, std::nullopt, doc, ev);
  if (!st) {
    d.logf("walk: progress scene: %v", st.error());
  } else if (count > 0) {
    timing.mark(walkTiming::FirstScene);
  }
}

// The part of the flow a beat becomes.
flowPart partOf(const walk::Beat& b) {
  flowPart p;
  p.Kind = b.Kind;
  p.Say = b.Say;
  p.Scene = b.Scene;
  p.Stop = b.Stop;
  // The chapter ID becomes the part's group; `tourGroups` later matches on it to find where a
  // chapter begins.
  p.Group = b.Chapter;
  return p;
}

// The state of one run, shared by the event callback and the run.
struct walkRunState {
  std::mutex mu;  // guards `spoken` and `stops`
  std::vector<std::string> spoken;
  std::vector<walk::Stop> stops;
  std::shared_ptr<walk::Material> mat;
  int beats = 0;
  bool acked = false;
  bool bigSaid = false;
};

}  // namespace

// Builds the brain on first use and returns the same one afterwards. Without a router it returns
// null before touching the once flag, so that answer does not use up the one build. The callbacks
// hold a reference to `d`, so the brain must not outlive the daemon.
std::shared_ptr<walk::Brain> walkBrain(Daemon& d) {
  if (!d.router) return nullptr;
  walkState& w = *d.walks;
  std::call_once(w.once, [&] {
    auto home = base::HomeDir();
    const std::string homeDir = home ? *home : "";
    auto cli = std::make_shared<brief::ClaudeCLI>();
    cli->Binary = d.cfg.SummarizeCommand;
    cli->Model = d.cfg.RouteModel;
    cli->NoThinking = true;
    cli->Dir = neutralDir(d);
    auto model = std::make_shared<catchup::ClaudeModel>(cli);
    const base::LogFunc log = walkLog(d);

    auto resolver = std::make_shared<walk::Resolver>();
    resolver->Run = catchup::ExecRunner;
    // The sessions are read from the registry at each call, not copied when the brain is built, so
    // sessions that start later are found too.
    resolver->Sessions = [&d] { return walkSessions(d); };
    resolver->Transcripts = homeDir.empty() ? "" : base::Join(homeDir, ".claude", "projects");
    resolver->Logf = log;
    resolver->Repos = &repoIndex(d);

    auto gatherer = std::make_shared<walk::Gatherer>();
    gatherer->Run = catchup::ExecRunner;
    gatherer->Model = model;
    gatherer->Logf = log;
    const harness::Set* set = d.harnesses ? d.harnesses : &harnesses::Standard();
    // Captures the bare pointer, so the harness set has to live as long as the gatherer.
    gatherer->ParserFor = [set](const std::string& path) { return set->ParserFor(path); };

    auto planner = std::make_shared<walk::Planner>();
    planner->Model = model;
    planner->Logf = log;

    auto brain = std::make_shared<walk::Brain>();
    brain->Resolver = resolver;
    brain->Gatherer = gatherer;
    brain->Planner = planner;
    brain->Logf = log;
    w.brain = std::move(brain);
  });
  return w.brain;
}

std::vector<walk::SessionRef> walkSessions(Daemon& d) {
  std::vector<walk::SessionRef> out;
  for (const registry::Session& s : d.reg->All()) {
    // Sessions with a host set, nested ones and those without a working directory are left out.
    if (!s.Host.empty() || s.Nested || s.Cwd.empty()) continue;
    walk::SessionRef ref;
    ref.ID = s.SessionID;
    // The first name that is not empty wins: the custom name, then the identity's name, then the
    // project.
    ref.Name = !s.CustomName.empty() ? s.CustomName : !s.Identity.name.empty() ? s.Identity.name : s.Project;
    ref.Project = s.Project;
    ref.Cwd = s.Cwd;
    ref.Transcript = s.TranscriptPath;
    ref.First = s.FirstSeen;
    ref.Last = s.LastSeen;
    out.push_back(std::move(ref));
  }
  return out;
}

// Settles the subject's project, opens a flow, then lets the brain plan while `onEvent` adds beats
// to that flow. Refusals return before the flow is opened, so whatever was playing stays current.
// A planning failure comes after that point and has to end the flow itself.
walkRun Daemon::runWalk(const base::Context& ctx, const std::string& text, const std::string& dir, int seconds,
                        const brief::Intent& intent, base::Time asked) {
  walkRun run;
  run.timing = std::make_shared<walkTiming>(asked);
  walkTiming& timing = *run.timing;
  // Speaks the line and returns a copy of `run` with no tour. It marks no timing point, so a
  // refusal reports zero for all five.
  auto refuse = [&](std::string line) {
    sayAsPellora(line);
    run.spoken = std::move(line);
    return run;
  };

  auto brain = walkBrain(*this);
  if (!brain) return refuse("I cannot walk through code with model calls turned off.");

  walk::Request req;
  req.Text = base::TrimSpace(text);
  if (req.Text.empty()) req.Text = base::TrimSpace(intent.Text);
  req.Budget = walk::Budget{seconds};
  const std::string project = base::TrimSpace(intent.Project);
  // Evaluated only when no project was found. A request that names a repository and a pull request
  // can go on with `Dir` and `Project` empty.
  auto namesRepoPR = [&] { return RE2::PartialMatch(req.Text, *tables().walkPRPattern); };
  // The order of preference is a given directory, then the intent's project, then a project named
  // in the text. With a directory, the intent's project only replaces the name derived from it and
  // is not looked up.
  if (!dir.empty()) {
    req.Dir = dir;
    req.Project = !project.empty() ? project : naming::Project(dir);
  } else if (!project.empty()) {
    // The lookup and the refusal use the untrimmed name; the trimmed copy only decides whether one
    // was given. " Nosuch" is thus spoken with its leading space.
    if (auto found = catchUpProject(*this, intent.Project)) {
      req.Project = found->Name;
      req.Dir = found->Dir;
    } else if (!namesRepoPR()) {
      return refuse(base::Sprintf("I do not know a project called %s.", intent.Project));
    }
  } else if (auto found = projectNamedIn(*this, req.Text)) {
    req.Project = found->Name;
    req.Dir = found->Dir;
  } else if (!namesRepoPR()) {
    return refuse("Which project is that in?");
  }

  auto host = std::make_shared<walkHost>(this, brain->Planner);
  const flowRef f = flows->startFlow("walk", req.Text, host);
  // The flow does not exist until `startFlow` returns, so the host is tied to it here, before
  // being published in `walks`. `walkPosition` compares this link with the current flow.
  host->flow = f;
  {
    std::lock_guard lock(walks->mu);
    walks->host = host;
  }

  walkRunState st;
  // A line said in the persona's voice, outside the flow.
  auto sayOutside = [&](const std::string& line) {
    // An empty result from `sayAsPellora` does not count as first speech, but the line still joins
    // the run's spoken text.
    if (!sayAsPellora(line).empty()) timing.mark(walkTiming::FirstSpeak);
    std::lock_guard lock(st.mu);
    st.spoken.push_back(line);
  };
  auto onEvent = [&](const walk::Event& ev, bool more) {
    if (ev.Material) {
      // The run keeps its own pointer for drawing progress scenes. The host's copy is written
      // under the host's lock, because the flow is already open and the host may be asked about
      // it.
      st.mat = ev.Material;
      std::lock_guard lock(host->mu);
      host->mat = ev.Material;
    }
    // Once a beat has arrived, progress reports are ignored, so neither an acknowledgement nor a
    // progress scene can follow the tour's own content.
    if (ev.Progress && st.beats == 0) {
      const walk::Progress& p = *ev.Progress;
      // The acknowledgement and the scene both wait for a report with `more` false. When a
      // finished plan is replayed, its old progress therefore passes without "Reading it now".
      if (!st.acked && p.Subject && !more) {
        st.acked = true;
        sayOutside(walkAck(*p.Subject));
      }
      if (!st.bigSaid && p.Big && p.Files > 0) {
        st.bigSaid = true;
        sayOutside(base::Sprintf("Give me a moment, it's a big one: %s and about %s.", fileCount(p.Files),
                                 roughLines(p.Lines)));
      }
      if (!more) showWalkProgress(*this, st.mat.get(), timing, p);
    }
    if (ev.Beat) {
      const walk::Beat& b = *ev.Beat;
      ++st.beats;
      if (b.Kind == "gist") timing.mark(walkTiming::Gist);
      if (b.Kind == "stop") timing.mark(walkTiming::FirstStop);
      // The map arrives before the stops, so its groups have no part index yet (-1). The groups
      // set after planning replace them with real positions.
      if (b.Kind == "map") flows->setFlowGroups(f, mapGroups(b.Scene));
      // The part is added before the renumbering below, so that its own scene is renumbered along
      // with the others still waiting.
      flows->addFlowPart(f, partOf(b));
      if (b.Detail) {
        // The list is copied under `st.mu` and the lock is released before `numberFlowStops` takes
        // the flow lock, so the two are not held together.
        std::vector<walk::Stop> stops;
        {
          std::lock_guard lock(st.mu);
          st.stops.push_back(*b.Detail);
          stops = st.stops;
        }
        numberFlowStops(*this, f, stops);
      }
      std::lock_guard lock(st.mu);
      st.spoken.push_back(b.Say);
    }
  };

  auto planned = brain->Walk(ctx, req, onEvent);
  timing.mark(walkTiming::Planned);
  if (!planned) {
    std::string why = planned.error().Message();
    while (!why.empty() && why.back() == '.') why.pop_back();
    const std::string line = base::Sprintf("I could not find that: %s.", why);
    logf("walk: %q: %v", req.Text, planned.error());
    // The flow was opened before planning began. Ending it here keeps a failed request from
    // staying current as if it were still being planned.
    flows->endFlow(f, kFlowStopped, "nothing to walk through");
    if (!sayAsPellora(line).empty()) timing.mark(walkTiming::FirstSpeak);
    run.spoken = line;
    return run;
  }

  run.tour = *planned;
  {
    std::lock_guard lock(host->mu);
    host->tour = run.tour;
  }
  const walk::Tour snap = run.tour->Snapshot();
  // The last pass uses the stops of the finished tour rather than those gathered from events.
  // Numbers and groups are both in place before `flowPlanned` marks the flow as complete.
  numberFlowStops(*this, f, snap.Stops);
  flows->setFlowGroups(f, tourGroups(snap, f, *this));
  flows->flowPlanned(f);
  const json::Value ms = timing.json();
  logf("walk: %s planned (%s): first speech %dms, first scene %dms, gist %dms, first stop %dms, planned %dms; "
       "%d chapters, %d stops, dropped %d, cached %v, fallback %v",
       snap.Subject.Name, snap.Subject.Kind.value, ms["first_speech_ms"].get<std::int64_t>(),
       ms["first_scene_ms"].get<std::int64_t>(), ms["gist_ms"].get<std::int64_t>(),
       ms["first_stop_ms"].get<std::int64_t>(), ms["planned_ms"].get<std::int64_t>(), snap.Chapters.size(),
       snap.Stops.size(), snap.Dropped, snap.Cached, snap.Fallback);
  std::lock_guard lock(st.mu);
  run.spoken = base::Join(st.spoken, " ");
  return run;
}

// The first mark of a point wins, with zero standing for "not come yet". A mark at exactly `asked`
// therefore leaves the point open, and a later one can still set it.
void walkTiming::mark(Point p, std::optional<base::Time> now) {
  std::lock_guard lock(mu);
  base::Duration* field = nullptr;
  switch (p) {
    case FirstSpeak: field = &firstSpeak; break;
    case FirstScene: field = &firstScene; break;
    case Gist: field = &gist; break;
    case FirstStop: field = &firstStop; break;
    case Planned: field = &planned; break;
  }
  if (field->count() != 0) return;
  *field = (now ? *now : base::Time::Now()).Sub(asked);
}

// All five keys are present even for points not reached, which read 0. Fractions are cut, not
// rounded: 1999 microseconds is reported as 1.
json::Value walkTiming::json() {
  std::lock_guard lock(mu);
  json::Value j = json::Value::object();
  j["first_speech_ms"] = wholeMs(firstSpeak);
  j["first_scene_ms"] = wholeMs(firstScene);
  j["gist_ms"] = wholeMs(gist);
  j["first_stop_ms"] = wholeMs(firstStop);
  j["planned_ms"] = wholeMs(planned);
  return j;
}

std::string walkAck(const walk::Subject& s) {
  const std::string& kind = s.Kind.value;
  if (kind == "pr") return base::Sprintf("Sure, pull request %d. Reading it now.", s.Number);
  if (kind == "flow") {
    std::string_view q = s.Question;
    constexpr std::string_view kLead = "what happens when ";
    // Cuts the lead so the sentence reads on: "what happens when a user logs in" gives "how a user
    // logs in works". The match is case-sensitive, so a question starting with "What" is kept
    // whole.
    if (q.starts_with(kLead)) q.remove_prefix(kLead.size());
    return base::Sprintf("Sure, let me find how %s works.", q);
  }
  if (kind == "repo") return base::Sprintf("Sure, the lay of the land in %s. Give me a few seconds.", s.Name);
  if (kind == "session") return "Sure, let me look at what it changed.";
  return base::Sprintf("Sure, %s. One moment.", s.Name);
}

std::string roughLines(int n) {
  if (n >= 100) {
    // Rounds to the nearest hundred, halves up: 149 gives 199 / 100 * 100 = 100, while 150 gives
    // 200. The sum is done in `long long` so that adding 50 cannot overflow near the largest
    // `int`.
    const long long rounded = (static_cast<long long>(n) + 50) / 100 * 100;
    // The test is on the rounded value, so 950 already reads "1,000 lines". The zero padding keeps
    // 1,000 from being printed as "1,0".
    if (rounded >= 1000) return base::Sprintf("%d,%03d lines", rounded / 1000, rounded % 1000);
    return base::Sprintf("%d lines", rounded);
  }
  if (n == 1) return "1 line";
  return base::Sprintf("%d %ss", n, "line");
}

// Visits a node before its children. An object without a "type" key is not visited but is still
// searched, and a "type" of null counts as having one. Whatever lies under "cues" is skipped at
// each level.
void eachSceneNode(const json::Value& v, const std::function<void(const json::Value&)>& visit) {
  if (v.is_object()) {
    if (v.contains("type")) visit(v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "cues") eachSceneNode(it.value(), visit);
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v) eachSceneNode(e, visit);
  }
}

void eachSceneNode(json::Value& v, const std::function<void(json::Value&)>& visit) {
  if (v.is_object()) {
    // The visit comes before the iteration starts, so a visitor may add keys to its own node
    // without invalidating the iterator. Anything it adds is then walked as well.
    if (v.contains("type")) visit(v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() != "cues") eachSceneNode(it.value(), visit);
    }
  } else if (v.is_array()) {
    for (json::Value& e : v) eachSceneNode(e, visit);
  }
}

std::vector<protocol::FlowGroup> mapGroups(const json::Value& scene) {
  std::vector<protocol::FlowGroup> groups;
  auto text = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  eachSceneNode(scene, [&](const json::Value& node) {
    // Indexing a const object needs the key to exist; `eachSceneNode` passes only nodes that have
    // "type".
    const json::Value& type = node["type"];
    if (!type.is_string() || type.get<std::string>() != "tour") return;
    auto stops = node.find("stops");
    if (stops == node.end() || !stops->is_array()) return;
    for (const json::Value& e : *stops) {
      if (!e.is_object()) continue;
      std::string id = text(e, "id");
      // An entry without a text ID is dropped, since nothing could be matched to it. A missing,
      // empty or non-text label falls back to the title, and may end up empty.
      if (id.empty()) continue;
      std::string label = text(e, "label");
      if (label.empty()) label = text(e, "title");
      groups.push_back(protocol::FlowGroup{std::move(id), std::move(label), -1});
    }
  });
  return groups;
}

// Gives each chapter the index of its first part in the flow, or -1 if it has none. The parts are
// copied under the flow lock and searched after it is released.
std::vector<protocol::FlowGroup> tourGroups(const walk::Tour& tour, const flowRef& f, Daemon& d) {
  std::vector<flowPart> parts;
  {
    std::lock_guard lock(d.flows->mu);
    parts = f->parts;
  }
  std::vector<protocol::FlowGroup> groups;
  for (const walk::Chapter& c : tour.Chapters) {
    int first = -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].Group == c.ID) {
        first = static_cast<int>(i);
        break;
      }
    }
    groups.push_back(protocol::FlowGroup{c.ID, shortLabelOf(c.Title), first});
  }
  return groups;
}

std::string shortLabelOf(const std::string& title) {
  std::vector<std::string> words = base::Fields(title);
  if (words.empty()) return title;
  // A leading word is dropped only if another follows, so the title "The" stays "The". At most one
  // is dropped, and punctuation is trimmed from the label afterwards: "Its ;parts" becomes
  // "parts".
  if (words.size() > 1) {
    const std::string first = base::ToLower(words[0]);
    if (first == "a" || first == "an" || first == "how" || first == "its" || first == "the") {
      words.erase(words.begin());
    }
  }
  std::string_view w = words[0];
  auto trimmed = [](char c) { return c == ',' || c == ':' || c == ';'; };
  while (!w.empty() && trimmed(w.front())) w.remove_prefix(1);
  while (!w.empty() && trimmed(w.back())) w.remove_suffix(1);
  return std::string(w);
}

// Rewrites the stop numbers in scenes from `next` onwards; earlier parts keep the scene they were
// given. It takes the flow lock itself, so callers here do not hold it.
void numberFlowStops(Daemon& d, const flowRef& f, const std::vector<walk::Stop>& stops) {
  std::lock_guard lock(d.flows->mu);
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(f->next, 0)); i < f->parts.size(); ++i) {
    flowPart& p = f->parts[i];
    // A part with no scene has nothing to number, and one with `Make` set is left as it is.
    if (p.Scene.is_null() || p.Make) continue;
    // The part's scene is replaced by a renumbered copy; moved into the
    // argument first so that the copy NumberStops makes is the only one.
    std::optional<json::Value> scene(std::move(p.Scene));
    auto numbered = walk::NumberStops(scene, stops);
    // The scene was moved out above, so it has to be put back in either case: the numbered copy if
    // there is one, else the original.
    p.Scene = numbered ? std::move(*numbered) : std::move(*scene);
  }
}

}  // namespace pellora::daemon
