// Rollup lines made ahead of the rollup, so that its first lines need no
// wait for speech: one worker at a time synthesises the lines a rollup
// started now would say, the opening first, and keeps them until the
// waiting set no longer wants them.
#include <set>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "protocol/speech.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/report.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kAheadLineLimit = base::seconds(90);

}  // namespace

void Daemon::prepareRollupAhead() {
  std::shared_ptr<voice::Synthesizer> engine = std::dynamic_pointer_cast<voice::Synthesizer>(queue->EngineRef());
  if (!engine || !backlog) return;
  {
    std::lock_guard lock(rollups->mu);
    if (rollups->preparing) {
      rollups->again = true;  // the running worker makes a fresh pass
      return;
    }
    rollups->preparing = true;
  }
  auto worker = [this, engine] {
    for (;;) {
      prepareRollupOnce(*engine);
      std::lock_guard lock(rollups->mu);
      if (!rollups->again) {
        rollups->preparing = false;
        return;
      }
      rollups->again = false;
    }
  };
  if (!background->Go(worker)) {
    std::lock_guard lock(rollups->mu);
    rollups->preparing = false;
    rollups->again = false;
  }
}

std::vector<aheadLine> Daemon::rollupAheadLines(const std::vector<protocol::BacklogItem>& briefings) {
  if (briefings.empty()) return {};
  std::string persona = pelloraIdentity().voice;
  if (persona.empty()) persona = pelloraVoiceFallback();
  const std::optional<protocol::SpeechStatus> status = speechStatus();
  const bool backup = status && status->state == "fallback";
  const bool grouped = briefings.size() >= kRollupGroupAt;

  std::vector<aheadLine> lines;
  lines.push_back({persona, voice::Prepare(openingLine(briefings, grouped, backup).say), ""});
  for (const rollupStep& step : rollupSteps(briefings, 0, grouped)) {
    if (step.kind != "briefing") {
      lines.push_back({persona, voice::Prepare(step.say), ""});
      continue;
    }
    auto [line, body] = briefingLine(step.it);
    lines.push_back({step.it.identity.voice, std::move(line), body == step.it.text ? step.it.id : ""});
  }
  // The full line of every briefing told by its short form, as the speaker
  // looks for it when the briefing is told in full.
  for (const protocol::BacklogItem& b : briefings) {
    if (briefingLine(b).second != b.text) {
      lines.push_back({b.identity.voice, daemon::announced(itemLabel(b), b.text), b.id});
    }
  }
  return lines;
}

void Daemon::prepareRollupOnce(voice::Synthesizer& engine) {
  std::vector<protocol::BacklogItem> waiting;
  for (protocol::BacklogItem& b : rankedWaitingAll()) {
    if (!b.muted) waiting.push_back(std::move(b));
  }
  const std::vector<aheadLine> lines = rollupAheadLines(waiting);
  {
    std::set<std::string> wanted;
    for (const aheadLine& line : lines) wanted.insert(preparedKey(line.voice, line.text));
    std::lock_guard lock(rollups->mu);
    std::erase_if(rollups->ahead, [&wanted](const auto& entry) { return !wanted.contains(entry.first); });
  }
  const base::SteadyTime began = base::SteadyNow();
  auto took = [&began] { return voice::roundToMillisecond(base::SteadyNow() - began); };
  const bool stored = audio->Enabled();
  int made = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const aheadLine& line = lines[i];
    // A briefing's full line lives in the audio store when there is one;
    // without it, in `ahead` like every other line.
    const bool toStore = !line.item.empty() && stored;
    if (toStore ? !preparedAudio(line.item).first.empty() : rollupPrepared(line.voice, line.text).has_value()) {
      continue;
    }
    {
      std::lock_guard lock(rollups->mu);
      if (rollups->again) return;  // the waiting set changed: a new pass follows
    }
    base::Context limit = runningContext().WithTimeout(kAheadLineLimit);
    base::Result<voice::Clip> clip = engine.Synthesize(limit, line.text, line.voice);
    limit.Cancel();
    std::optional<base::Error> failure;
    if (!clip) failure = clip.error();
    else if (clip->Audio.empty()) failure = base::Error("the speech engine returned no audio");
    if (failure) {
      logf("rollup: making %q ahead failed: %v", firstWords(line.text, 8), *failure);
      continue;
    }
    if (toStore) {
      if (auto st = audio->Put(line.item, clip->Audio, clip->Type); !st) {
        logf("rollup: storing speech for %s: %v", line.item, st.error());
      }
    } else {
      std::lock_guard lock(rollups->mu);
      rollups->ahead[preparedKey(line.voice, line.text)] = preparedLine{std::move(clip->Audio), clip->Type};
    }
    if (i == 0) {
      logf("rollup: the overview line for %d briefings made ahead in %s: %q", waiting.size(), took(), line.text);
    }
    ++made;
  }
  if (made > 0) logf("rollup: %d lines made ahead for %d waiting briefings in %s", made, waiting.size(), took());
}

}  // namespace pellora::daemon
