// Building the service object: every component in a fixed order, each from
// the resolved settings, with the callbacks that tie it back to the daemon.
#include "daemon/daemon.h"

#include <charconv>

#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/claude.h"
#include "config/config.h"
#include "convo/entry.h"
#include "codex/appserver/appserver.h"
#include "antigravity/lsapi/service.h"
#include "daemon/call/code.h"
#include "daemon/call/learn.h"
#include "daemon/call/realtime.h"
#include "daemon/catchup/catchup.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/briefscenes/briefscenes.h"
#include "daemon/codexdriver/codex.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/phone/card.h"
#include "daemon/panes/multiplexer.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/panes/projects.h"
#include "daemon/panes/titles.h"
#include "daemon/phone/pairing.h"
#include "daemon/phone/push.h"
#include "daemon/scorecard/scorecard.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/drivers.h"
#include "daemon/routing/routing.h"
#include "daemon/satellite/satellites.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/speech/readaloud.h"
#include "daemon/speech/shapes.h"
#include "daemon/sessions/subagents.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/backlog.h"
#include "daemon/turn/briefings.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/attention.h"
#include "daemon/turn/live.h"
#include "daemon/turn/summaries.h"
#include "daemon/turn/transcripts.h"
#include "daemon/walk/livewalk.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "mux/mux.h"
#include "pairing/store.h"
#include "proc/proc.h"
#include "scorecard/scorecard.h"
#include "tailer/tailer.h"
#include "voice/queue.h"
#include "voice/timings.h"

namespace pellora::daemon {

namespace {

// Each item of the speech queue may take this long.
constexpr base::Duration kUtteranceTimeLimit = base::seconds(300);

}  // namespace

std::uint64_t highestUtteranceID(const std::vector<protocol::BacklogItem>& items) {
  std::uint64_t highest = 0;
  for (const auto& item : items) {
    std::string_view id = item.id;
    if (id.size() < 2 || id[0] != 'u') continue;
    std::uint64_t n = 0;
    auto digits = id.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (n > highest) highest = n;
  }
  return highest;
}

Daemon::Daemon(const config::Resolved& cfg, base::Logger& logger, std::string version)
    : cfg(cfg),
      logger(logger),
      logf(logger),
      version(std::move(version)),
      kept(std::make_unique<backlogState>()),
      speech(std::make_unique<speechHealth>()),
      voices(std::make_unique<speechVoices>()) {}

Daemon::~Daemon() {
  // A daemon that never ran (or whose run did not stop it) still has a
  // speech worker calling back into the hub and the backlog: it ends first.
  if (queue) (void)queue->StopWithin(base::seconds(2));
  if (kept) stopBacklogTimers();
  // The card keeper's timers and the tasks of this daemon end before the
  // fields they use go. The keeper is read only once it is made, as a task
  // still running may be making it.
  if (cardMade.load(std::memory_order_acquire)) card->shutDown();
  stopAttendance();
  if (live) (void)stopLiveTimers(base::seconds(5));
  if (flows) flows->stopTimers(base::seconds(5));
  if (background) background->Wait();
}

base::Result<std::unique_ptr<Daemon>> Daemon::New(const config::Resolved& cfg, base::Logger& logger,
                                                  std::string version) {
  // The shared patterns are compiled here, before any feature runs, and
  // only in the daemon: a bad one stops the start with its name.
  if (auto st = initTables(); !st) return base::Fail(st.error());
  // Whether this daemon ran before, so that its paired devices' file may be
  // missing only because it predates pairing.
  bool ranBefore = base::Exists(cfg.StatePath);
  auto reg = registry::Registry::New(cfg.StatePath);
  if (!reg) return base::Fail(reg.error());
  auto store = backlog::New(cfg.BacklogPath, cfg.BacklogMaxAge, cfg.BacklogMaxItems);
  if (!store) return base::Fail(base::Errorf("initializing backlog: %w", store.error()));

  std::unique_ptr<Daemon> d(new Daemon(cfg, logger, std::move(version)));
  auto audio = backlog::NewAudioStore(cfg.AudioPath, 0);
  if (!audio) {
    d->logf("pre-made briefing audio disabled: %v", audio.error());
    audio = backlog::NewAudioStore("", 0);
  }
  d->reg = std::move(*reg);
  d->backlog = std::move(*store);
  d->audio = std::move(*audio);
  // With pairing required, an unpaired app receives none of the frames
  // meant for every app: they carry session contents.
  d->hub = std::make_unique<daemon::hub>(
      d->logf, [raw = d.get()](const hubClient& c) { return raw->clientSeesSessions(c); });
  d->transcripts = std::make_unique<daemon::transcripts>();
  d->sceneWaits = std::make_unique<sceneHost>();
  d->flows = std::make_unique<flowRegistry>(*d);
  d->rollups = std::make_unique<rollupState>();
  d->codexTexts = std::make_unique<codexTurnTexts>();
  d->codexSeen = std::make_unique<codexThreads>();
  d->codexAsked = std::make_unique<codexAsks>();
  d->codexReplies = std::make_unique<codexReplyBook>();
  d->agyTurns = std::make_unique<daemon::agyTurns>();
  d->agyReplies = std::make_unique<agyReplyBook>();
  d->live = std::make_unique<liveBriefings>();
  d->looks = std::make_unique<turnLooks>();
  d->muting = std::make_unique<muteState>();
  d->attending = std::make_unique<attentionState>();
  d->calls = std::make_unique<liveCallState>();
  d->catchup = std::make_unique<callCatchup>();
  d->walks = std::make_unique<walkState>();
  d->catchups = std::make_unique<catchupState>();
  d->realtime = std::make_unique<openaiRealtimeState>();
  d->learning = std::make_unique<learnState>();
  d->replies = std::make_unique<replyRouter>(d->logf);
  d->prompts = std::make_unique<relayedPrompts>();
  d->confirmations = std::make_unique<daemon::confirmations>();
  d->drivers = std::make_unique<daemon::drivers>(*d);
  d->claims = std::make_unique<claimLimiter>();
  d->pushes = std::make_unique<pushDevices>();
  d->questions = std::make_unique<questionWaiters>();
  d->stops = std::make_unique<interrupts>();
  d->background = std::make_unique<base::TaskGroup>();
  d->startedAt = base::Time::Now();
  d->isLiveProcess = isAgentProcess;
  d->isNestedProcess = insideAnotherAgent;
  d->mcpServers = proc::MCPServers;

  // Utterance ids must never repeat, also across restarts: continue after
  // every id the backlog still holds, and never below the start time in
  // milliseconds, which exceeds every id a previous run could have given
  // unless it spoke more than one line per millisecond on average.
  std::uint64_t startMillis = static_cast<std::uint64_t>(d->startedAt.UnixMilli());
  d->utterances = std::max(highestUtteranceID(d->backlog->Items()), startMillis);

  d->dropStaleQuestionIDs();
  d->harnesses = &harnesses::Standard();
  d->rebuildSpokenContext();
  d->loadDevices();
  d->setupPusher();

  d->mux = newMultiplexer(cfg, d->logf);
  if (!d->mux) d->muxOff = muxOffReason(cfg);
  // The cache's reads hold the multiplexer themselves, so a refresh never
  // outlives what it reads through.
  d->tabs = std::make_unique<tabCache>([m = d->mux](const base::Context& ctx) -> base::Result<std::vector<mux::Tab>> {
    if (!m) return std::vector<mux::Tab>{};
    return m->Tabs(ctx);
  });

  d->titles = std::make_unique<paneTitles>();

  d->openPairing(cfg, ranBefore);

  d->compressor = newSpeechCompressor(cfg, d->logf);
  d->timer = std::make_shared<const voice::Timer>(newWordTimer(cfg, d->logf));
  // The speech queue and its worker come last: nothing after this can fail.
  auto queue = voice::NewQueue(d->selectEngine(), kUtteranceTimeLimit, d->logf);
  if (!queue) return base::Fail(queue.error());
  d->queue = std::move(*queue);
  Daemon* raw = d.get();
  d->queue->SetCallbacks(
      [raw](const voice::Item& item, const voice::Bytes& audio, const std::string& format) {
        return raw->onAudioReady(item, audio, format);
      },
      [raw](const voice::Item& item, const base::Status& outcome) { raw->onSpeakingFinished(item, outcome); });

  if (cfg.Summarize.value_or(true)) {
    auto summarizer = std::make_shared<brief::ClaudeCLI>();
    summarizer->Binary = cfg.SummarizeCommand;
    summarizer->Model = cfg.SummarizeModel;
    summarizer->Logf = d->logf;
    d->briefings = briefings::New(
        summarizer,
        [raw](const briefing& job, const std::string& text) {
          protocol::Answer answer = *job.answer;
          answer.spoken = text;
          raw->reg->Update(answer.session_id, [&](registry::Session& rec) { rec.LastAnswer = answer; });
          raw->cardChanged();
          raw->speak(job.session, answer, job.label, text);
        },
        d->logf, cfg.SpeakSignOffFallback.value_or(false));
    // The backlog's roles: the sorter without thinking, the digest and the
    // Siri version as the briefing's model.
    auto role = [&](bool noThinking) {
      auto cli = std::make_shared<brief::ClaudeCLI>();
      cli->Binary = cfg.SummarizeCommand;
      cli->Model = cfg.SummarizeModel;
      cli->NoThinking = noThinking;
      cli->Logf = d->logf;
      return cli;
    };
    d->sorter = role(true);
    d->digester = role(false);
    d->shortener = role(false);
    // Routing without thinking, on its own model; answers about a turn as
    // the briefing's model.
    auto router = role(true);
    router->Model = cfg.RouteModel;
    d->router = std::move(router);
    d->explainer = role(false);
    // A turn whose briefing the model could not make waits in the backlog
    // with its sign-off, as one left unbriefed at shut-down does.
    d->briefings->setSilenced([raw](const briefing& job) {
      if (base::TrimSpace(job.spoken).empty()) {
        raw->recordSummary(job.answer.get(), "");
        return;
      }
      keepWithoutBriefing(*raw, job.session, *job.answer, job.label, job.spoken);
    });
    d->briefings->setKept([raw](const briefing& job) { raw->keepUnbriefed(job); });
  }
  std::shared_ptr<brief::NounPicker> nouns;
  if (cfg.Summarize.value_or(true)) {
    auto picker = std::make_shared<brief::ClaudeCLI>();
    picker->Binary = cfg.SummarizeCommand;
    picker->Model = cfg.SummarizeModel;
    nouns = std::move(picker);
  }
  d->shapes = newShapeKeeper(cfg, d->logf, std::move(nouns));
  d->pelloraFeed = pelloraFeed::open(cfg.StateDir.empty() ? "" : base::Join(cfg.StateDir, "pellora-feed.jsonl"), d->logf);
  d->readings = std::make_unique<daemon::readings>();
  d->summaries = newSummaryStore(cfg.StateDir, d->logf);
  d->panels = openPanelFeed(cfg.StateDir.empty() ? "" : base::Join(cfg.StateDir, "panel-feed.jsonl"), d->logf);
  d->subagents = std::make_unique<subagentWatch>(*d->harnesses);
  d->openScorecard();

  d->tail = tailer::New(cfg.TranscriptRoots, cfg.TailInterval, cfg.LiveWindow,
                        [raw](const std::string& path, const std::vector<convo::Entry>& records) {
                          raw->onEntries(path, records);
                        });
  d->tail->OnRestart = [raw](const std::string& path) { raw->onRestart(path); };
  // A transcript the tailer stops following takes its digest and feed
  // tracker with it; they are made again from its next lines.
  d->tail->OnQuiet = [raw](const std::string& path) { raw->transcripts->forget(path); };
  return d;
}

std::string Daemon::nextUtteranceID() {
  std::lock_guard lock(mu);
  return base::Sprintf("u%d", ++utterances);
}

}  // namespace pellora::daemon
