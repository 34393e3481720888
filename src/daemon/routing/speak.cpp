// The speaking helpers: every line the daemon speaks as the persona, or as a
// session on the persona's behalf, is numbered, announced to the apps by
// its `speaking` record, tied to its scene or flow, queued and written into
// the persona's feed by sayPart; and the small text helpers of spoken
// sentences.
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/speech.h"
#include "harness/harness.h"
#include "voice/queue.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

std::string nameOf(const brief::RouteCandidate& c) {
  if (!c.Name.empty()) return c.Name;
  if (!c.Project.empty()) return c.Project;
  return "that session";
}

std::string capitalise(std::string_view text) { return harness::capitalise(text); }

bool opensWith(std::string_view text, std::string_view name) {
  if (base::RuneCount(name) > base::RuneCount(text) || name.size() > text.size()) return false;
  if (!base::EqualFold(text.substr(0, name.size()), name)) return false;
  if (text.size() == name.size()) return true;
  const char32_t next = base::DecodeRune(text.substr(name.size())).rune;
  return !base::IsLetter(next) && !base::IsDigit(next);
}

std::string announced(std::string_view name, std::string_view text) {
  const std::string n = base::TrimSpace(name), t = base::TrimSpace(text);
  if (n.empty() || t.empty() || opensWith(t, n)) return t;
  return capitalise(n) + " here. " + t;
}

std::string Daemon::pelloraVoiceFallback() {
  std::string persona = voices->persona();
  return persona.empty() ? voices->first() : persona;
}

std::string Daemon::sayPart(const std::string& text, const std::string& session_id, protocol::Identity speaker,
                            bool priority, const std::shared_ptr<lineScene>& scene, const sceneCue* cue, bool record,
                            const flowTag* flow) {
  if (base::TrimSpace(text).empty()) return "";
  if (speaker.voice.empty()) speaker.voice = pelloraVoiceFallback();
  const std::string feedLine =
      session_id == "pellora" || speaker.name.empty() ? text : "From " + speaker.name + ": " + text;

  protocol::Speaking event;
  event.session_id = session_id;
  event.identity = speaker;
  event.project = speaker.name;
  event.text = text;
  event.ts = base::Time::Now();
  std::string id;
  {
    std::lock_guard lock(mu);
    id = base::Sprintf("u%d", ++utterances);
    if (cue) {
      event.scene_id = cue->sceneID;
      event.scene_word = cue->word;
    }
    if (flow) event.flow = flow->ref;
    if (scene) {
      event.scene_id = scene->event.scene_id;
      if (scene->event.say.empty()) scene->event.say = text;
      sceneWaits->wait(id, scene);
    }
    pending[id] = std::move(event);
  }
  if (flow && flow->registerLine) flow->registerLine(id);

  voice::Item item;
  item.ID = id;
  item.Text = voice::Prepare(text);
  item.Voice = speaker.voice;
  item.Label = "pellora";
  item.Priority = priority;
  if (auto st = queue->Enqueue(std::move(item)); !st) {
    {
      std::lock_guard lock(mu);
      pending.erase(id);
    }
    dropScene(id);
    logf("routing: queueing speech: %v", st.error());
    return "";
  }
  if (record) {
    if (scene) {
      recordPelloraScene(feedLine, scene->event.scene_id, scene->raw);
    } else {
      recordPellora("assistant_text", "", feedLine, false);
    }
  }
  return id;
}

std::pair<std::string, std::string> splitFirstSentence(std::string_view text) {
  const std::vector<std::string> words = base::Fields(text);
  std::pair<std::string, std::string> whole{std::string(text), ""};
  if (words.size() < 24) return whole;
  // Words 4 to 31, counted from 1: a sentence end among the first three
  // words is passed over.
  for (std::size_t i = 3; i < std::min<std::size_t>(words.size(), 31); ++i) {
    const char last = words[i].back();
    if (last != '.' && last != '?' && last != '!') continue;
    if (words.size() - (i + 1) < 8) return whole;
    std::vector<std::string> first(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    return {base::Join(first, " "), base::Join(rest, " ")};
  }
  return whole;
}

std::vector<std::string> Daemon::speakSceneLineIn(const std::string& text, const json::Value& scene,
                                                  const std::string& plugin, std::function<void()> onSent,
                                                  const flowLine* line) {
  std::shared_ptr<lineScene> shown;
  if (!scene.is_null()) {
    protocol::Scene ev;
    ev.scene_id = sceneWaits->nextID();
    ev.plugin = plugin;
    shown = newLineScene(*this, scene, std::move(ev));
    if (shown) shown->onSent = std::move(onSent);
  }
  auto [first, rest] = splitFirstSentence(text);
  const protocol::Identity me = pelloraIdentity();
  std::optional<flowTag> head;
  if (line) head = line->tag(0, 0);
  if (rest.empty()) {
    std::string id = sayPart(text, "pellora", me, true, shown, nullptr, true, head ? &*head : nullptr);
    if (id.empty()) return {};
    return {id};
  }
  if (shown) shown->event.say = text;
  std::string id = sayPart(first, "pellora", me, true, shown, nullptr, false, head ? &*head : nullptr);
  if (id.empty()) return {};
  const auto words = static_cast<std::int64_t>(base::Fields(first).size());
  std::optional<sceneCue> carry;
  if (shown) carry = sceneCue{shown->event.scene_id, static_cast<int>(words)};
  std::optional<flowTag> tail;
  if (line) tail = line->tag(1, words);
  std::string second = sayPart(rest, "pellora", me, true, nullptr, carry ? &*carry : nullptr, false,
                               tail ? &*tail : nullptr);
  if (shown) {
    recordPelloraScene(text, shown->event.scene_id, shown->raw);
  } else {
    recordPellora("assistant_text", "", text, false);
  }
  if (second.empty()) return {id};
  return {id, second};
}

std::string Daemon::sayAsPellora(const std::string& text) {
  return sayPart(text, "pellora", pelloraIdentity(), true, nullptr, nullptr, true, nullptr);
}

std::string Daemon::sayAsSession(const std::string& text, const brief::RouteCandidate& c) {
  protocol::Identity speaker;
  speaker.name = nameOf(c);
  speaker.voice = pelloraVoiceFallback();
  if (auto s = reg->Get(c.SessionID)) {
    if (!s->Identity.voice.empty()) {
      speaker = s->Identity;
    } else if (!s->Identity.name.empty()) {
      speaker.name = s->Identity.name;
    }
  }
  return sayPart(text, c.SessionID, speaker, true, nullptr, nullptr, true, nullptr);
}

}  // namespace pellora::daemon
