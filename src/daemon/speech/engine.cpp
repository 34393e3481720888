// Which speech engine the queue holds: chosen once at construction (a local
// speech server first, then ElevenLabs, the system voice, the log), watched
// for a local server that comes up later, wrapped by the cloud fallback,
// compressed to MP3 with ffmpeg; and the engine's voices and warming.
#include <iterator>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/timer.h"
#include "config/config.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "daemon/speech/configured_engine.h"
#include "daemon/speech/speech.h"
#include "naming/naming.h"
#include "voice/fallback.h"
#include "voice/local_http.h"
#include "voice/log_engine.h"
#include "voice/mp3_compressor.h"
#include "voice/player.h"
#include "voice/queue.h"
#include "voice/system_engine.h"
#include "voice/unavailable.h"
#include "voice/workersai.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kProbeLimit = base::seconds(2);
constexpr base::Duration kLocalEngineWatchEvery = base::seconds(30);
constexpr base::Duration kVoicesLimit = base::seconds(20);
constexpr base::Duration kFirstVoicesWait = base::seconds(5);
constexpr base::Duration kLongestVoicesWait = base::seconds(300);
constexpr base::Duration kWarmLimit = base::seconds(60);
constexpr double kDefaultFallbackSeconds = 45;

constexpr std::string_view kFFmpegArgs[] = {"-hide_banner", "-loglevel", "error", "-f", "wav", "-i", "pipe:0",
                                           "-map_metadata", "-1", "-ac", "1", "-codec:a", "libmp3lame",
                                           "-b:a", "48k", "-f", "mp3", "pipe:1"};

// Runs ffmpeg on WAV bytes and returns its MP3.
voice::EncodeFunc ffmpegEncoder(std::string program) {
  return [program](const base::Context& ctx, const voice::Bytes& wav) -> base::Result<voice::Bytes> {
    base::RunOptions options;
    options.args = {program};
    options.args.insert(options.args.end(), std::begin(kFFmpegArgs), std::end(kFFmpegArgs));
    options.stdin_data = std::string(wav.begin(), wav.end());
    options.ctx = ctx;
    auto run = base::Run(options);
    if (ctx.Done()) return base::Fail(base::Errorf("ffmpeg: %w", *ctx.Err()));
    if (!run) return base::Fail(base::Errorf("ffmpeg: %w: %s", run.error(), std::string()));
    if (!run->exit.Success()) {
      return base::Fail(base::Errorf("ffmpeg: %w: %s", base::Error(run->exit.String()),
                                     base::TrimSpace(voice::firstLine(run->stderr_text))));
    }
    return voice::Bytes(run->stdout_text.begin(), run->stdout_text.end());
  };
}

}  // namespace

std::shared_ptr<voice::Compressor> newSpeechCompressor(const config::Resolved& cfg, const base::LogFunc& logf) {
  voice::FFmpegFound found = voice::FindFFmpeg(cfg.FFmpegPath);
  bool matters = !cfg.LocalTTSURL.empty() || cfg.Engine == "gemini";
  auto compressor = std::make_shared<voice::MP3Compressor>();
  compressor->Logf = logf;
  if (found.Path.empty()) {
    if (matters) {
      logf("speech: %s, so the local engine's audio is sent as WAV, about eight times larger than MP3. Install "
           "ffmpeg or set ffmpeg_path in config.json",
           found.Reason);
    }
    return compressor;
  }
  if (matters) logf("speech: compressing the engine's WAV to MP3 with %s", found.Path);
  compressor->Encode = ffmpegEncoder(found.Path);
  return compressor;
}

std::shared_ptr<voice::Engine> Daemon::withSpeechFallback(std::shared_ptr<voice::Engine> primary) {
  if (!cfg.SpeechFallbackEnabled) return primary;
  double seconds = cfg.SpeechFallbackSeconds > 0 ? cfg.SpeechFallbackSeconds : kDefaultFallbackSeconds;
  auto budget = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
  std::string model = cfg.SpeechFallbackModel.empty() ? std::string(config::kDefaultSpeechFallbackModel)
                                                      : cfg.SpeechFallbackModel;
  logf("engine: Workers AI (%s) stands in when the local engine fails or takes over %s", model, budget);
  if (!cfg.WorkersAIBaseURL.empty()) logf("engine: Workers AI host overridden to %s", cfg.WorkersAIBaseURL);
  auto secondary = std::make_shared<voice::WorkersAI>();
  secondary->AccountID = cfg.CloudflareAccountID;
  secondary->Token = cfg.CloudflareToken;
  secondary->Key = cfg.CloudflareKey;
  secondary->Email = cfg.CloudflareEmail;
  secondary->Model = cfg.SpeechFallbackModel;
  secondary->BaseURL = cfg.WorkersAIBaseURL;
  auto fallback = std::make_shared<voice::Fallback>();
  fallback->Primary = std::move(primary);
  fallback->Secondary = secondary;
  fallback->Budget = budget;
  fallback->Logf = logf;
  return fallback;
}

std::shared_ptr<voice::Engine> Daemon::localEngine(const voice::Player& player, bool required) {
  if (cfg.LocalTTSURL.empty()) {
    if (required) logf("engine: local requested but local_tts_url is not set");
    return nullptr;
  }
  if (!player.Available()) {
    logf("engine: local is configured but no audio player was found");
    return nullptr;
  }
  auto local = voice::NewLocalHTTP(cfg.LocalTTSURL, cfg.LocalTTSVoiceField, cfg.LocalTTSVoices, player);
  local->Compressor = compressor;
  if (base::EqualFold(base::TrimSpace(cfg.LocalTTSAPI), "openai")) {
    local->API = "openai";
    local->Model = cfg.LocalTTSModel;
    local->APIKey = cfg.LocalTTSKey;
    logf("engine: the local engine speaks OpenAI's /v1/audio/speech shape");
  }
  if (!cfg.StateDir.empty()) local->RememberPath = cfg.StateDir + "/voices.json";
  bool answered = local->Reachable(base::Context::Background().WithTimeout(kProbeLimit));
  if (answered) {
    logf("engine: local at %s via %s", cfg.LocalTTSURL, player.Command());
  } else if (cfg.SpeechFallbackEnabled) {
    logf("engine: local at %s via %s, though nothing is answering there yet; the fallback speaks until it does",
         cfg.LocalTTSURL, player.Command());
  } else {
    logf("engine: local at %s via %s, though nothing is answering there yet and there is no fallback, so briefings "
         "wait in the backlog until it does",
         cfg.LocalTTSURL, player.Command());
  }
  return withSpeechFallback(local);
}

std::shared_ptr<voice::Engine> Daemon::cloudEngine(const std::string& name, const voice::Player&) {
  // The cloud engines are not part of this build: the placeholder takes
  // their place, so every line fails with a sentence that says why.
  auto engine = std::make_shared<voice::Unavailable>();
  engine->Engine = name;
  engine->Reason = notAvailable("speaking through " + name);
  logf("engine: %s chosen, but %s. Briefings wait until it has one", name, "this version of pellora has no such engine");
  return engine;
}

std::shared_ptr<voice::Engine> ConfiguredEngine(const config::Resolved& cfg, base::Logger& logger) {
  Daemon bare(cfg, logger, "");
  bare.compressor = newSpeechCompressor(cfg, bare.logf);
  return bare.selectEngine();
}

std::shared_ptr<voice::Engine> Daemon::selectEngine() {
  voice::Player player = voice::FindPlayer();
  bool skipLocal = false;
  const std::string& asked = cfg.Engine;
  if (asked == "log") {
    logf("engine: log (speech disabled by config)");
    return std::make_shared<voice::Log>(logf);
  } else if (asked == "local") {
    if (auto local = localEngine(player, true)) return local;
    logf("engine: local requested but unavailable; falling back");
    skipLocal = true;
  } else if (asked == "gemini" || asked == "openai" || asked == "elevenlabs") {
    return cloudEngine(asked, player);
  } else if (asked == "system") {
    if (auto system = voice::FindSystem()) {
      logf("engine: system");
      return system;
    }
    logf("engine: system requested but `say` not found; falling back");
  } else if (!asked.empty()) {
    logf("engine: unknown engine %q in config; auto-detecting", asked);
  }
  if (!skipLocal) {
    if (auto local = localEngine(player, false)) return local;
  }
  if (!cfg.ElevenLabsKey.empty()) return cloudEngine("elevenlabs", player);
  if (auto system = voice::FindSystem()) {
    logf("engine: system (no speech engine configured)");
    return system;
  }
  logf("engine: log. No speech engine is configured, so answers are written to the log instead of spoken. Run "
       "`pellora setup` to choose one.");
  return std::make_shared<voice::Log>(logf);
}

void Daemon::watchForLocalEngine(const base::Context& ctx) {
  const std::string& asked = cfg.Engine;
  if (cfg.LocalTTSURL.empty()) return;
  if (!(asked.empty() || asked == "local" || asked == "system" || asked == "log")) return;
  base::Ticker ticker(kLocalEngineWatchEvery);
  while (ticker.C().Receive(ctx)) {
    if (queue->Engine() == "local") {
      probeLocal(ctx);
      continue;
    }
    if (auto local = localEngine(voice::FindPlayer(), false)) {
      queue->SetEngine(local);
      logf("engine: switched to local, it became reachable");
      voices->clearPool();
      (void)base::Go([this, ctx] { loadVoices(ctx); });
    }
  }
}

void Daemon::probeLocal(const base::Context& ctx) {
  auto engine = queue->EngineRef();
  auto local = std::dynamic_pointer_cast<voice::LocalHTTP>(engine);
  if (auto wrapped = std::dynamic_pointer_cast<voice::Fallback>(engine)) {
    local = std::dynamic_pointer_cast<voice::LocalHTTP>(wrapped->Primary);
  }
  if (!local) return;
  (void)local->Reachable(ctx.WithTimeout(kProbeLimit));
}

std::string Daemon::settlePelloraVoice(const std::vector<std::string>& list) {
  std::string wanted = cfg.PelloraVoice.empty() ? cfg.BraskVoice : cfg.PelloraVoice;
  if (!wanted.empty() && std::find(list.begin(), list.end(), wanted) != list.end()) return wanted;
  return "";
}

bool Daemon::tryLoadVoices(const base::Context& ctx) {
  base::Context limit = ctx.WithTimeout(kVoicesLimit);
  auto engine = queue->EngineRef();
  if (!engine) return true;
  auto list = engine->Voices(limit);
  if (!list) {
    logf("listing voices: %v (retrying; new sessions have no voice until this succeeds)", list.error());
    return false;
  }
  if (list->empty()) return true;
  std::string persona = settlePelloraVoice(*list);
  std::vector<std::string> pool;
  for (const auto& v : *list) {
    if (v != persona) pool.push_back(v);
  }
  voices->set(pool, persona);
  logf("%d voices available, %q reserved for Pellora", pool.size() + (persona.empty() ? 0 : 1), persona);

  int synced = 0;
  for (const auto& s : reg->All()) {
    std::string project = s.Cwd.empty() ? s.Project : naming::Project(s.Cwd);
    if (project.empty()) continue;
    bool voiceOff = !s.Identity.voice.empty() && !pool.empty() &&
                    std::find(pool.begin(), pool.end(), s.Identity.voice) == pool.end();
    if (!voiceOff && s.Identity.name == project && s.Project == project) continue;
    registry::Session rec = s;
    rec.Identity = {};
    protocol::Identity id = ensureIdentity(rec, project);
    reg->Update(s.SessionID, [&](registry::Session& r) {
      r.Identity = id;
      if (!r.Cwd.empty()) r.Project = project;
    });
    ++synced;
  }
  if (synced > 0) logf("synced %d session identities to current engine and project names", synced);
  return true;
}

void Daemon::loadVoices(const base::Context& ctx) {
  base::Duration wait = kFirstVoicesWait;
  while (!tryLoadVoices(ctx)) {
    if (ctx.WaitFor(wait)) return;
    if (wait < kLongestVoicesWait) wait *= 2;
  }
}

void Daemon::warm() {
  if (!cfg.WarmSpeech) return;
  auto engine = queue->EngineRef();
  auto warmer = std::dynamic_pointer_cast<voice::Warmer>(engine);
  if (!warmer) return;
  std::optional<std::string> due = voices->warmDue(cfg.WarmInterval);
  if (!due) return;
  std::string voice = *due;
  (void)background->Go([this, warmer, voice] {
    if (auto st = warmer->Warm(base::Context::Background().WithTimeout(kWarmLimit), voice); !st) {
      logf("warming speech engine: %v", st.error());
    }
  });
}

}  // namespace pellora::daemon
