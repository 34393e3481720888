// The rollup's script: the waiting briefings turned into flow parts, and
// what each part does when the engine reaches it (the persona's, a group's
// and a briefing's speakers, the briefing and ending makers); how one line
// of the rollup is queued for the apps that play rollups; the lines made
// ahead; the note of how fast the first line went; the phone's groups.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/flows/rollup_scene.h"
#include "daemon/routing/routing.h"
#include "daemon/scenes/scenes.h"
#include "daemon/turn/backlog.h"
#include "protocol/scene.h"
#include "voice/queue.h"
#include "voice/report.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

// The zero byte keeps the two fields apart, so voice "ab" with text "c" and voice "a" with text
// "bc" get different keys.
std::string preparedKey(const std::string& voice, const std::string& text) {
  std::string key = voice;
  key.push_back('\0');
  key += text;
  return key;
}

// Gathers what `scriptInto` emits into one list, for callers that need the whole script at once.
std::vector<flowPart> rollupHost::script(const std::vector<protocol::BacklogItem>& briefings, bool opening,
                                         int after) {
  std::vector<flowPart> parts;
  scriptInto(briefings, opening, after, [&parts](flowPart p) { parts.push_back(std::move(p)); });
  return parts;
}

// Emits the parts in playing order: the opening if asked for, the steps, then an ending, which
// comes even when there are no briefings. `after` is the tier of what was told before, so that a
// replan can carry on from it.
void rollupHost::scriptInto(const std::vector<protocol::BacklogItem>& briefings, bool opening, int after,
                            const std::function<void(flowPart)>& emit) {
  bool isGrouped;
  {
    std::lock_guard lock(mu);
    isGrouped = grouped;
  }
  const std::vector<protocol::BacklogItem> all = d.withMuted(briefings);
  // The parts' functions hold a shared pointer to the host, which keeps it alive as long as any of
  // them may be called. The host itself reaches the flow through a weak pointer.
  auto self = shared_from_this();
  auto pellora = [self](bool record) {
    return [self, record](const std::string& text, const sceneDoc& scene, const flowLine& line) {
      return self->speakPellora(record, text, scene, line);
    };
  };

  if (opening) {
    std::optional<protocol::SpeechStatus> status = d.speechStatus();
    // No speech status at all counts as not being on the backup.
    const bool backup = status && status->state == "fallback";
    rollupLine open = openingLine(briefings, isGrouped, backup);
    flowPart p;
    p.Kind = "overview";
    p.Say = open.say;
    p.Scene = rollupScene(all, open.cues);
    p.Speak = pellora(true);
    emit(std::move(p));
  }

  std::vector<rollupStep> steps;
  if (!isGrouped) {
    steps = rollupSteps(briefings, after, false);
  } else {
    // In a grouped rollup the briefings marked `full` are told first, one by one, and the others
    // follow as group steps. Both halves keep the order they were given in.
    std::vector<protocol::BacklogItem> inFull, others;
    {
      std::lock_guard lock(mu);
      for (const auto& b : briefings) (full.count(b.id) ? inFull : others).push_back(b);
    }
    steps = rollupSteps(inFull, after, false);
    // The second half follows on from the last briefing told in full, or from `after` when there
    // was none.
    const int t = inFull.empty() ? after : daemon::tierOf(inFull.back());
    std::vector<rollupStep> quiet = rollupSteps(others, t, true);
    std::move(quiet.begin(), quiet.end(), std::back_inserter(steps));
  }

  for (rollupStep& step : steps) {
    flowPart p;
    p.Kind = step.kind;
    p.Say = step.say;
    if (step.kind == "group") {
      {
        std::lock_guard lock(mu);
        // The counter belongs to the host and is not restarted here, so parts made by a replan get
        // stop numbers above those already given out.
        p.Stop = ++stops;
      }
      p.Scene = rollupScene(all, lightRows(step.of, 0));
      if (!step.of.empty()) p.Group = step.of.front().session_id;
      p.Speak = [self, group = step.of](const std::string& text, const sceneDoc& scene, const flowLine& line) {
        return self->speakGroup(group, text, scene, line);
      };
    } else if (step.kind == "briefing") {
      {
        std::lock_guard lock(mu);
        p.Stop = ++stops;
        // `speakBriefing` and `groups` look the briefing up by id in `items`, so it has to be
        // there before the part is handed out.
        items[step.it.id] = step.it;
      }
      p.Group = step.it.session_id;
      // Only briefing parts set `Item`. The replanning code relies on this to tell which parts
      // stand for a briefing and which are the persona's own lines.
      p.Item = step.it.id;
      p.Speak = [self, id = step.it.id](const std::string& text, const sceneDoc& scene, const flowLine& line) {
        return self->speakBriefing(id, text, scene, line);
      };
      // The words and the scene are built when this is called, from the briefing as it is then,
      // and not fixed while the script is written.
      p.Make = [self, id = step.it.id] { return self->makeBriefing(id); };
    } else {
      p.Scene = rollupScene(all, lightRows(step.of, 0));
      if (!step.of.empty()) p.Group = step.of.front().session_id;
      // Lines between briefings are spoken without being recorded in the persona's feed, unlike
      // the opening and the ending.
      p.Speak = pellora(false);
    }
    emit(std::move(p));
  }

  flowPart ending;
  ending.Kind = "ending";
  ending.Speak = pellora(true);
  // The ending depends on what is still waiting when it is made, so the script gives it no words
  // of its own.
  ending.Make = [self] { return self->makeEnding(); };
  emit(std::move(ending));
}

// Gives one entry for each group id, pointing at the first part that tells something of it. For an
// overview, two briefings of s1 and a group part of s2, the result is s1 at part 1 and s2 at part
// 3.
std::vector<protocol::FlowGroup> rollupHost::groups(const std::vector<flowPart>& parts) {
  std::vector<protocol::FlowGroup> out;
  std::set<std::string> seen;
  std::lock_guard lock(mu);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const flowPart& p = parts[i];
    // Connecting lines can carry a group id too, but must not be taken for the group's start, so
    // only briefings and group parts count.
    if (p.Item.empty() && p.Kind != "group") continue;
    if (p.Group.empty() || !seen.insert(p.Group).second) continue;
    std::string label;
    if (!p.Item.empty()) {
      if (auto it = items.find(p.Item); it != items.end()) label = itemLabel(it->second);
    } else {
      // A group part names no single briefing, so the label comes from the first known item of
      // that session, in order of id.
      for (const auto& [id, b] : items) {
        if (b.session_id == p.Group) {
          label = itemLabel(b);
          break;
        }
      }
    }
    protocol::FlowGroup g;
    g.id = p.Group;
    g.label = label;
    g.part = static_cast<int>(i);
    out.push_back(std::move(g));
  }
  return out;
}

void rollupHost::noteFirstLine(const std::string& text, bool prepared) {
  base::SteadyTime since;
  {
    // The flag is tested and set under one lock, so two lines spoken at once cannot both be logged
    // as the first.
    std::lock_guard lock(mu);
    if (firstWordLogged) return;
    firstWordLogged = true;
    since = started;
  }
  d.logf("rollup: first line queued %s after it was asked for, speech %s: %q",
         voice::roundToMillisecond(base::SteadyNow() - since), prepared ? "made ahead" : "to be made now",
         firstWords(text, 10));
}

namespace {

// The line scene of a part's scene for a line, under `plugin`; null for none.
std::shared_ptr<lineScene> lineSceneOf(Daemon& d, const sceneDoc& scene, const std::string& plugin,
                                       const std::string& say) {
  // Returning before `nextID` means a line without a scene uses up no scene id.
  if (scene.is_null()) return nullptr;
  protocol::Scene ev;
  ev.scene_id = d.sceneWaits->nextID();
  ev.plugin = plugin;
  ev.say = say;
  return newLineScene(d, scene, ev);
}

}  // namespace

// Returns the ids of the utterances queued: one, or none when the text is blank or the queue
// refuses the line. `record` decides whether the line also goes into the persona's feed.
std::vector<std::string> rollupHost::speakPellora(bool record, const std::string& text, const sceneDoc& scene,
                                                  const flowLine& line) {
  if (base::TrimSpace(text).empty()) return {};
  protocol::Identity identity = d.pelloraIdentity();
  if (identity.voice.empty()) identity.voice = d.pelloraVoiceFallback();
  flowSay say;
  say.scene = lineSceneOf(d, scene, "rollup", text);
  // The speech made ahead is looked up by the prepared text, not by the text shown, so a line must
  // be stored under its prepared form to be found.
  say.spoken = voice::Prepare(text);
  auto prepared = d.rollupPrepared(identity.voice, say.spoken);
  noteFirstLine(text, prepared.has_value());
  say.session = "pellora";
  say.project = identity.name;
  say.ts = base::Time::Now();
  say.display = text;
  say.identity = identity;
  if (prepared) std::tie(say.audio, say.audioType) = *prepared;
  say.tag = line.tag(0, 0);
  say.label = "pellora";
  // `say` is moved away by the next call, so the scene is kept here for the record made
  // afterwards.
  std::shared_ptr<lineScene> shown = say.scene;
  std::string id = d.sayFlowUtterance(std::move(say));
  if (id.empty()) return {};
  // Reached only once the line is queued, so the feed holds no line that the queue turned down.
  if (record) {
    if (shown) {
      d.recordPelloraScene(text, shown->event.scene_id, shown->raw);
    } else {
      d.recordPellora("assistant_text", "", text, false);
    }
  }
  return {id};
}

std::vector<std::string> rollupHost::speakGroup(const std::vector<protocol::BacklogItem>& group,
                                                const std::string& text, const sceneDoc& scene,
                                                const flowLine& line) {
  {
    // Marked before the line is queued, so a replan from now on does not plan these briefings
    // again.
    std::lock_guard lock(mu);
    for (const auto& b : group) summed.insert(b.id);
  }
  return speakPellora(false, text, scene, line);
}

// Takes the briefing from the waiting list if it is still there. If not, the host's own copy
// serves only when the briefing has been heard; otherwise the text is empty and the scene null,
// and `speakBriefing` queues nothing for an empty text.
std::pair<std::string, sceneDoc> rollupHost::makeBriefing(const std::string& id) {
  auto [fresh, waiting] = d.waitingItem(id);
  protocol::BacklogItem b;
  if (waiting) {
    b = std::move(fresh);
  } else {
    bool sayIt = false;
    {
      std::lock_guard lock(mu);
      if (auto it = items.find(id); it != items.end() && heard.count(id)) {
        b = it->second;
        sayIt = true;
      }
    }
    if (!sayIt) {
      d.logf("rollup: %s is no longer waiting, so it is not said", id);
      return {"", nullptr};
    }
  }
  {
    std::lock_guard lock(mu);
    // Stored so that `speakBriefing`, which reads `items`, works from the same version of the
    // briefing that the words were made from.
    items[id] = b;
  }
  std::string line = briefingLine(b).first;
  sceneDoc scene = briefingSceneDoc(line, b.text, b);
  return {std::move(line), std::move(scene)};
}

// Looks for speech in three steps: the briefing's own audio, the rollup's lines made ahead, and
// failing both, the queue gets text alone. Returns no id if the briefing is unknown, the text is
// blank or queueing fails.
std::vector<std::string> rollupHost::speakBriefing(const std::string& id, const std::string& text,
                                                   const sceneDoc& scene, const flowLine& line) {
  protocol::BacklogItem b;
  {
    std::lock_guard lock(mu);
    auto it = items.find(id);
    if (it == items.end()) return {};
    b = it->second;
  }
  if (base::TrimSpace(text).empty()) return {};
  const std::string label = itemLabel(b);
  flowSay say;
  // The briefing's own audio is used only when the line is exactly the full announcement. A
  // shorter line would otherwise be heard with the wrong words.
  if (text == announced(label, b.text)) {
    auto [audio, type] = d.preparedAudio(b.id);
    if (!audio.empty()) {
      say.audio = std::move(audio);
      say.audioType = std::move(type);
    }
  }
  // This lookup goes by voice and exact text, so it can also serve a short line, which the
  // briefing's own audio cannot.
  if (say.audio.empty()) {
    if (auto prepared = d.rollupPrepared(b.identity.voice, text)) {
      std::tie(say.audio, say.audioType) = *prepared;
    } else {
      d.logf("rollup: no speech ready for %s, synthesising now", b.id);
    }
  }
  noteFirstLine(text, !say.audio.empty());
  say.scene = lineSceneOf(d, scene, "briefing", text);
  std::string display = text;
  // The opener is spoken but not displayed. With the label "atlas", "Atlas here. Tests pass." is
  // shown as "Tests pass.", while `spoken` keeps the whole text.
  if (const std::string opener = capitalise(label) + " here."; base::HasPrefix(display, opener)) {
    display = display.substr(opener.size());
  }
  d.rememberSpoken("briefing", Daemon::coveredFrom({b}));
  say.spoken = text;
  say.session = b.session_id;
  say.project = b.project;
  say.turn = b.turn_id;
  say.ts = b.ts;
  say.display = base::TrimSpace(display);
  say.needsInput = b.needs_input;
  say.identity = b.identity;
  say.tag = line.tag(0, 0);
  say.label = base::TrimSpace(label).empty() ? "briefing" : label;
  std::string uid = d.sayFlowUtterance(std::move(say));
  if (uid.empty()) return {};
  // Comes after the check on the id, so a briefing whose line was not queued is not noted as
  // asked.
  askedQueued(line, b);
  return {uid};
}

// Works out the closing line from the state at the time of the call. The briefing at the current
// place is treated as told already, though it may still be on the waiting list.
std::pair<std::string, sceneDoc> rollupHost::makeEnding() {
  auto f = flow.lock();
  if (!f) return {"", nullptr};
  auto [at, parts] = d.flowPlace(f);
  std::string current;
  if (at >= 0 && at < static_cast<std::int64_t>(parts.size())) current = parts[static_cast<std::size_t>(at)].Item;
  std::vector<protocol::BacklogItem> left;
  for (auto& b : d.rankedWaitingAll()) {
    // Muted briefings and the current one do not count as left over.
    if (!b.muted && b.id != current) left.push_back(std::move(b));
  }
  bool neededYou = false;
  bool isGrouped;
  {
    std::lock_guard lock(mu);
    isGrouped = grouped;
    for (const auto& [id, b] : items) {
      // Looks for a tier 1 briefing among those heard and the current one, which changes what
      // `endingLine` is told.
      if ((heard.count(id) || id == current) && daemon::tierOf(b) == 1) neededYou = true;
    }
  }
  rollupLine end = endingLine(left, neededYou);
  std::string said = end.say;
  if (isGrouped && !left.empty()) said += " Say catch me up on the rest to hear them in full.";
  const std::size_t toLearn = d.learnList({"pending"}).size();
  // One gives " And one thing to learn, whenever you like."; for more, the number is spelt out and
  // the noun is plural.
  if (toLearn > 0) {
    said += " And ";
    said += toLearn == 1 ? std::string("one thing to learn") : numberWord(static_cast<int>(toLearn)) + " things to learn";
    said += ", whenever you like.";
  }
  d.logf("rollup: %s ends with %d still waiting: %q", f->id, left.size(), said);
  // With nothing left there are no rows to show, so the line goes without a scene.
  if (left.empty()) return {said, nullptr};
  return {said, rollupScene(left, end.cues)};
}

std::optional<std::pair<std::vector<std::uint8_t>, std::string>> Daemon::rollupPrepared(const std::string& voice,
                                                                                      const std::string& text) {
  std::lock_guard lock(rollups->mu);
  auto it = rollups->ahead.find(preparedKey(voice, text));
  if (it == rollups->ahead.end()) return std::nullopt;
  // The audio is copied out under the lock, so the caller may use it after the entry has changed
  // or gone. The entry itself stays for another use.
  return std::make_pair(it->second.audio, it->second.audioType);
}

// Registers the line under a new utterance id, then queues it for speech. Returns the id, or an
// empty string if there is nothing to speak or the queue refuses it.
std::string Daemon::sayFlowUtterance(flowSay line) {
  if (base::TrimSpace(line.spoken).empty()) return "";
  if (line.identity.voice.empty()) line.identity.voice = pelloraVoiceFallback();
  std::string id;
  {
    // The event, the rollup mark and the scene are all in place before the item is queued, so the
    // id is already known by the time its speech can start.
    std::lock_guard lock(mu);
    id = base::Sprintf("u%d", ++utterances);
    protocol::Speaking event;
    event.session_id = line.session;
    event.turn_id = line.turn;
    event.identity = line.identity;
    event.project = line.project;
    event.text = line.display;
    event.needs_input = line.needsInput;
    event.ts = line.ts;
    if (line.tag) event.flow = line.tag->ref;
    if (line.scene) {
      event.scene_id = line.scene->event.scene_id;
      // A scene without words of its own takes the spoken line.
      if (line.scene->event.say.empty()) line.scene->event.say = line.spoken;
      sceneWaits->wait(id, line.scene);
    }
    pending[id] = std::move(event);
    rollupsOnly[id] = true;
  }
  // Called after the daemon's lock is released and before queueing, so the flow knows the
  // utterance id before the line can play.
  if (line.tag && line.tag->registerLine) line.tag->registerLine(id);
  voice::Item item;
  item.ID = id;
  item.Text = line.spoken;
  item.Voice = line.identity.voice;
  item.Label = line.label;
  item.Priority = true;
  item.Audio = std::move(line.audio);
  item.AudioType = line.audioType;
  // If the queue refuses the item, the entries made above are taken back, so nothing waits for
  // speech that will never come. The utterance number is not used again.
  if (auto st = queue->Enqueue(std::move(item)); !st) {
    {
      std::lock_guard lock(mu);
      pending.erase(id);
      rollupsOnly.erase(id);
    }
    dropScene(id);
    logf("rollup: queueing speech: %v", st.error());
    return "";
  }
  return id;
}

}  // namespace pellora::daemon
