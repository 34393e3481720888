// Holding a flow at the word being heard, carrying it on from the start of
// the interrupted sentence after the owner's bridge line, detour questions
// put to the owner while the flow keeps its place, and extra lines said
// inside a flow. Every change is made under the flow lock; the owner, the
// speech and the announcements are always called without it.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/resumed.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kBridgeLimit = std::chrono::seconds(12);
constexpr base::Duration kAnswerLimit = std::chrono::seconds(45);
constexpr const char* kKeepingPlace = "Sure. I'll keep our place.";

bool holdsFirstOnAsk(const std::string& state) {
  return state == kFlowPlaying || state == kFlowPlanning || state == kFlowPaused;
}

// How a detour question is remembered among the exchanges.
std::string exchangeQuestion(const flowQuestion& q) {
  if (!q.Text.empty()) return q.Text;
  if (!q.Symbol.empty()) return "where " + q.Symbol + " is defined";
  return base::Sprintf("line %d", q.Line);
}

}  // namespace

void flowRegistry::stopFlowAt(const flowRef& f, const protocol::FlowControl& c, const std::string& state) {
  protocol::FlowMark mark;
  {
    std::unique_lock lock(mu);
    if (f->state == kFlowDetour) {
      // The answer being worked out and every queued line lose their turn;
      // the detour keeps its bookmark.
      ++f->gen;
      lock.unlock();
      dropQueuedFlow(f);
      broadcastFlow(f);
      return;
    }
    if (f->state == kFlowPaused) {
      if (state == kFlowPaused) return;  // the first pause's bookmark stays
    } else if (f->state != kFlowPlaying && f->state != kFlowPlanning) {
      return;
    }
    mark = placeNowLocked(*f);
    std::string_view audio = c.audio_id;
    if (!audio.empty() && audio.front() == 'a') audio.remove_prefix(1);
    if (auto it = utter.find(std::string(audio)); it != utter.end() && it->second->f == f && it->second->part >= 0) {
      mark = markLocked(*f, it->second->part, partWord(*it->second, c.word));
    }
    if (f->parts.empty()) mark = protocol::FlowMark{};
    f->bookmark = mark;
    f->state = state;
    f->speaking = false;
    // A pause leaves what was queued playable: the app pauses its player.
    if (state == kFlowHeld) ++f->gen;
  }
  if (state == kFlowHeld) dropQueuedFlow(f);
  d.logf("flow: %s %s at part %d (stop %d), sentence %d, word %d", f->id, state, mark.part, mark.stop, mark.sentence,
         mark.word);
  broadcastFlow(f);
}

std::string flowRegistry::resumeFlow(const flowRef& f, bool) {
  protocol::FlowMark mark;
  std::string noted;
  std::vector<flowExchange> exchanges;
  std::optional<flowPart> part;
  {
    std::unique_lock lock(mu);
    if (f->state == kFlowPaused) {
      // What was queued before the pause carries on where the app paused it.
      f->state = kFlowPlaying;
      f->bookmark.reset();
      lock.unlock();
      broadcastFlow(f);
      (void)d.background->Go([this, f] { pumpFlow(f); });
      return "";
    }
    // Only a held flow or a detour is carried on: a playing flow already
    // plays, and an ended one stays ended.
    if (f->state != kFlowHeld && f->state != kFlowDetour) return "";
    mark = f->bookmark.value_or(protocol::FlowMark{});
    noted = f->state;
    exchanges = f->detour;
    if (mark.part >= 0 && mark.part < static_cast<std::int64_t>(f->parts.size())) part = f->parts[mark.part];
  }
  std::optional<flowResume> resume;
  if (part && (mark.word > 0 || !exchanges.empty())) {
    const int from = sentenceStart(part->Say, mark.word);
    std::string bridge;
    if (f->host) {
      const base::Context limit = base::Context::Background().WithTimeout(kBridgeLimit);
      bridge = base::TrimSpace(f->host->bridge(limit, *part, from, exchanges));
      limit.Cancel();
    }
    const std::vector<std::string> words = base::Fields(part->Say);
    std::string rest;
    if (from >= 0 && static_cast<std::size_t>(from) < words.size()) {
      rest = base::Join(std::span<const std::string>(words).subspan(static_cast<std::size_t>(from)), " ");
    }
    flowResume r;
    r.Say = bridge.empty() ? rest : bridge + " " + rest;
    r.Lead = static_cast<std::int64_t>(base::Fields(bridge).size());
    r.From = from;
    r.Scene = resumedScene(part->Scene, r.From, r.Lead);
    d.logf("flow: %s resumes part %d at word %d (sentence from %d) with %q", f->id, mark.part, mark.word, from, bridge);
    resume = std::move(r);
  }
  {
    std::lock_guard lock(mu);
    // Another control or a new flow won while the bridge line was made.
    if (f->state != noted || cur != f) return "";
    ++f->gen;
    f->state = kFlowPlaying;
    f->next = mark.part;
    f->frontier = mark.part - 1;
    f->passHold = mark.part + 1;
    f->resume = std::move(resume);
    f->resumeAt = mark.part;
    f->bookmark.reset();
    f->detour.clear();
    f->showing = 0;
    f->at = mark;
  }
  dropQueuedFlow(f);
  broadcastFlow(f);
  pumpFlow(f);
  return "";
}

std::string flowRegistry::askFlow(const flowRef& f, flowQuestion q, const protocol::FlowControl& c) {
  bool hold = false;
  {
    std::lock_guard lock(mu);
    hold = holdsFirstOnAsk(f->state);
  }
  if (hold) {
    protocol::FlowControl at;
    at.audio_id = c.audio_id;
    at.word = c.word;
    stopFlowAt(f, at, kFlowHeld);
  }
  std::int64_t gen = 0;
  bool first = false;
  std::vector<flowPart> parts;
  {
    std::lock_guard lock(mu);
    // A flow that ended meanwhile takes no question.
    if (f->ended()) return "";
    if (!f->bookmark) f->bookmark = placeNowLocked(*f);
    first = f->detour.empty();
    f->state = kFlowDetour;
    gen = ++f->gen;
    q.Bookmark = *f->bookmark;
    q.Before = f->detour;
    const auto upto = std::clamp<std::int64_t>(static_cast<std::int64_t>(q.Bookmark.part) + 1, 0,
                                               static_cast<std::int64_t>(f->parts.size()));
    parts.assign(f->parts.begin(), f->parts.begin() + upto);
    ++f->asking;
  }
  dropQueuedFlow(f);
  broadcastFlow(f);
  if (first && !q.Text.empty()) sayFlowLine(f, gen, kKeepingPlace, nullptr);

  const base::SteadyTime began = base::SteadyNow();
  flowAnswer answer;
  base::Status status;
  if (f->host) {
    const base::Context limit = base::Context::Background().WithTimeout(kAnswerLimit);
    std::tie(answer, status) = f->host->answer(limit, q, parts);
    limit.Cancel();
  }
  const base::Duration took = base::SteadyNow() - began;
  bool counts = false;
  {
    std::lock_guard lock(mu);
    --f->asking;
    counts = f->gen == gen && f->state == kFlowDetour && cur == f;
    if (counts && answer.Stop > 0) f->showing = answer.Stop;
    if (counts && !answer.Say.empty()) f->detour.push_back(flowExchange{exchangeQuestion(q), answer.Say});
  }
  if (!status) d.logf("flow: %s: answering %q: %v", f->id, q.Text, status.error());
  d.logf("flow: %s: answered %q in %s: %q", f->id, base::TrimSpace(q.Text).empty() ? q.Symbol : q.Text,
         voice::roundToMillisecond(took), answer.Say);
  if (counts && !answer.Say.empty()) sayFlowLine(f, gen, answer.Say, answer.Scene);
  return answer.Say;
}

void flowRegistry::sayFlowLine(const flowRef& f, std::int64_t gen, const std::string& text, const sceneDoc& scene) {
  const std::string plugin = f->host ? f->host->plugin() : "";
  flowLine line;
  line.d = &d;
  line.f = f;
  line.part = -1;
  line.gen = gen;
  d.speakSceneLineIn(text, scene, plugin, nullptr, &line);
}

}  // namespace pellora::daemon
