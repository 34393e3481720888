// Which speech engine the queue holds: chosen once at construction (a local
// speech server first, then ElevenLabs, the system voice, the log), watched
// for a local server that comes up later, wrapped by the cloud fallback,
// compressed to MP3 with ffmpeg; and the engine's voices and warming.
#include <iterator>
#include <string_view>
#include <thread>

#include "base/path.h"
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
#include "net/client.h"
#include "voice/address.h"
#include "voice/elevenlabs.h"
#include "voice/fallback.h"
#include "voice/gemini.h"
#include "voice/local_http.h"
#include "voice/log_engine.h"
#include "voice/mp3_compressor.h"
#include "voice/openai.h"
#include "voice/player.h"
#include "voice/queue.h"
#include "voice/system_engine.h"
#include "voice/timings.h"
#include "voice/unavailable.h"
#include "voice/workersai.h"

namespace pellora::daemon {

namespace {

// localEngine waits for its probe, so this is also how long a silent server can hold up the choice
// of engine.
constexpr base::Duration kProbeLimit = base::seconds(2);
constexpr base::Duration kLocalEngineWatchEvery = base::seconds(30);
constexpr base::Duration kVoicesLimit = base::seconds(20);
constexpr base::Duration kFirstVoicesWait = base::seconds(5);
constexpr base::Duration kLongestVoicesWait = base::seconds(300);
constexpr base::Duration kWarmLimit = base::seconds(60);
// Stands in when the configured number of seconds is zero or negative.
constexpr double kDefaultFallbackSeconds = 45;
constexpr base::Duration kGeminiLimit = base::seconds(90);
constexpr base::Duration kOpenAILimit = base::seconds(60);

// WAV comes in on standard input and mono MP3 at 48 kbit/s leaves on standard output, so no
// temporary files are needed. Speech at 24 kHz with 16-bit mono samples is 384 kbit/s, which makes
// the MP3 about an eighth of the size.
constexpr std::string_view kFFmpegArgs[] = {"-hide_banner", "-loglevel", "error", "-f", "wav", "-i", "pipe:0",
                                           "-map_metadata", "-1", "-ac", "1", "-codec:a", "libmp3lame",
                                           "-b:a", "48k", "-f", "mp3", "pipe:1"};

// Runs ffmpeg on WAV bytes and returns its MP3.
voice::EncodeFunc ffmpegEncoder(std::string program) {
  // The program's path is captured by copy, because the returned function outlives this call.
  return [program](const base::Context& ctx, const voice::Bytes& wav) -> base::Result<voice::Bytes> {
    auto run = voice::runFFmpeg(ctx, program, kFFmpegArgs, wav, true);
    if (!run) return base::Fail(run.error());
    return voice::Bytes(run->stdout_text.begin(), run->stdout_text.end());
  };
}

// What cloudEngine reads for one engine name.
struct cloudKey {
  // Empty means that no key is configured, and cloudEngine then returns a placeholder.
  std::string key;
  std::string file;      // the key file's name in the state directory
  std::string variable;  // the environment variable of the key
  std::string display;   // the service's name in sentences
};

// An unknown name gets an empty key, so cloudEngine treats it like a service without a key.
cloudKey cloudKeyOf(const config::Resolved& cfg, const std::string& name) {
  if (name == "gemini") return {cfg.GeminiKey, "gemini.key", "GEMINI_API_KEY", "Gemini"};
  if (name == "openai") return {cfg.OpenAIKey, "openai.key", "OPENAI_API_KEY", "OpenAI"};
  if (name == "elevenlabs") return {cfg.ElevenLabsKey, "elevenlabs.key", "ELEVENLABS_API_KEY", "ElevenLabs"};
  return {"", "", "", name};
}

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

// Returns a compressor in either case. Without ffmpeg its Encode stays unset and the audio goes
// out as WAV, so callers need not check for null.
std::shared_ptr<voice::Compressor> newSpeechCompressor(const config::Resolved& cfg, const base::LogFunc& logf) {
  voice::FFmpegFound found = voice::FindFFmpeg(cfg.FFmpegPath);
  // Of the engines built here, the local one and Gemini are given the compressor; for other
  // choices the log lines about ffmpeg would be noise.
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

// Wraps the local engine, its one caller being localEngine; cloud engines and the system voice are
// returned unwrapped. With the fallback switched off the primary comes back unchanged.
std::shared_ptr<voice::Engine> Daemon::withSpeechFallback(std::shared_ptr<voice::Engine> primary) {
  if (!cfg.SpeechFallbackEnabled) return primary;
  double seconds = cfg.SpeechFallbackSeconds > 0 ? cfg.SpeechFallbackSeconds : kDefaultFallbackSeconds;
  // Goes through a floating-point duration so that fractions count: 1.5 in the configuration
  // becomes 1.5 s, not 1 s.
  auto budget = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
  // This name, with the default filled in, is for the log line. The engine below gets the
  // configured value as it is, which may be empty.
  std::string model = cfg.SpeechFallbackModel.empty() ? std::string(config::kDefaultSpeechFallbackModel)
                                                      : cfg.SpeechFallbackModel;
  logf("engine: Workers AI (%s) stands in when the local engine fails or takes over %s", model, budget);
  if (!cfg.WorkersAIBaseURL.empty()) logf("engine: Workers AI host overridden to %s", cfg.WorkersAIBaseURL);
  auto secondary = std::make_shared<voice::WorkersAI>();
  useCloudflare(*secondary, cfg);
  secondary->Model = cfg.SpeechFallbackModel;
  auto fallback = std::make_shared<voice::Fallback>();
  fallback->Primary = std::move(primary);
  fallback->Secondary = secondary;
  fallback->Budget = budget;
  fallback->Logf = logf;
  return fallback;
}

// Returns null just when no address is set or no audio player is found. A server that doesn't
// answer still yields an engine, so that it can start speaking once the server is up. `required`
// affects only whether the missing address is logged.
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
  // Case and surrounding spaces don't matter, so " OpenAI " selects this shape too. With any other
  // value the API, model and key are left at the engine's defaults.
  if (base::EqualFold(base::TrimSpace(cfg.LocalTTSAPI), "openai")) {
    local->API = "openai";
    local->Model = cfg.LocalTTSModel;
    local->APIKey = cfg.LocalTTSKey;
    logf("engine: the local engine speaks OpenAI's /v1/audio/speech shape");
    if (!local->APIKey.empty() && !voice::MayCarryKey(local->URL)) {
      logf("engine: local_tts_url %s is plain http to another machine, so local_tts_key is not sent to it; use an "
           "https address to send the key",
           cfg.LocalTTSURL);
    }
  }
  // Without a state directory the path would become "/voices.json" at the root of the file system,
  // so it is left unset.
  if (!cfg.StateDir.empty()) local->RememberPath = cfg.StateDir + "/voices.json";
  // The answer merely selects the log line; the engine is returned either way.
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

// Doesn't return null: without a key the result is a placeholder that carries the reason. An
// explicit cloud choice therefore never slides over to another engine, and selectEngine can return
// the result directly.
std::shared_ptr<voice::Engine> Daemon::cloudEngine(const std::string& name, const voice::Player& player) {
  const cloudKey key = cloudKeyOf(cfg, name);
  if (key.key.empty()) {
    // The path goes into the message for the user, as the bare file name when there is no state
    // directory to join it to.
    const std::string path = cfg.StateDir.empty() ? key.file : base::Join(cfg.StateDir, key.file);
    auto placeholder = std::make_shared<voice::Unavailable>();
    placeholder->Engine = name;
    placeholder->Reason =
        "no " + key.display + " API key: put it in " + path + " or set " + key.variable + ", or run `pellora setup`";
    logf("engine: %s chosen, but %s. Briefings wait until it has one", name, placeholder->Reason);
    if (name == "gemini") {
      // The placeholder still gets a list of voices, so voices can be listed before a key exists.
      // For ElevenLabs the list stays empty.
      placeholder->Pool = cfg.GeminiTTSVoices.empty() ? config::DefaultGeminiVoices() : cfg.GeminiTTSVoices;
    } else if (name == "openai") {
      // A temporary engine without a key, made only to ask which voices go with the configured
      // model. If that fails, the placeholder's list is empty.
      voice::OpenAI openai;
      openai.Model = orDefault(cfg.OpenAITTSModel, config::kDefaultOpenAITTSModel);
      openai.Pool = cfg.OpenAITTSVoices;
      openai.HTTP.emplace(net::ClientOptions{.timeout = kOpenAILimit});
      placeholder->Pool = openai.Voices(base::Context::Background()).value_or(std::vector<std::string>{});
    }
    return placeholder;
  }

  // A missing player doesn't rule out a cloud engine, unlike the local one: the app can still play
  // the audio.
  const std::string playback = player.Available() ? "via " + player.Command()
                                                  : "with no audio player here, so it is heard only on the app";
  // The base-URL overrides exist for stand-ins on this machine; a key is
  // never sent in the clear across a network.
  const auto overridden = [&](const std::string& url) {
    if (url.empty()) return;
    logf("engine: %s host overridden to %s", key.display, url);
    if (!voice::MayCarryKey(url)) {
      logf("engine: %s is plain http to another machine, so the %s API key is not sent to it", url, key.display);
    }
  };
  if (name == "gemini") {
    auto gemini = std::make_shared<voice::Gemini>();
    gemini->APIKey = key.key;
    gemini->Model = orDefault(cfg.GeminiTTSModel, config::kDefaultGeminiTTSModel);
    gemini->Pool = cfg.GeminiTTSVoices;
    gemini->BaseURL = cfg.GeminiBaseURL;
    gemini->HTTP.emplace(net::ClientOptions{.timeout = kGeminiLimit});
    gemini->Player = player;
    // Gemini is the one cloud engine here that is given the compressor; OpenAI and ElevenLabs are
    // set up without it.
    gemini->Compressor = compressor;
    logf("engine: gemini (%s) %s", gemini->Model, playback);
    overridden(cfg.GeminiBaseURL);
    return gemini;
  }
  if (name == "openai") {
    auto openai = std::make_shared<voice::OpenAI>();
    openai->APIKey = key.key;
    openai->Model = orDefault(cfg.OpenAITTSModel, config::kDefaultOpenAITTSModel);
    openai->Instructions = cfg.OpenAITTSInstructions;
    openai->Pool = cfg.OpenAITTSVoices;
    openai->BaseURL = cfg.OpenAIBaseURL;
    openai->HTTP.emplace(net::ClientOptions{.timeout = kOpenAILimit});
    openai->Player = player;
    logf("engine: openai (%s) %s", openai->Model, playback);
    overridden(cfg.OpenAIBaseURL);
    return openai;
  }
  // No test for the name is needed: cloudKeyOf gives a key for three names, and the other two have
  // returned above.
  logf("engine: elevenlabs %s", playback);
  auto eleven = std::make_shared<voice::ElevenLabs>();
  eleven->APIKey = key.key;
  eleven->Model = cfg.ElevenLabsModel;
  eleven->BaseURL = cfg.ElevenLabsBaseURL;
  eleven->Player = player;
  if (!cfg.ElevenLabsBaseURL.empty() && !voice::MayCarryKey(cfg.ElevenLabsBaseURL)) {
    logf("engine: %s is plain http to another machine, so the ElevenLabs API key is not sent to it",
         cfg.ElevenLabsBaseURL);
  }
  return eleven;
}

// A timer without Silences is still usable; its timings are then estimated without the pauses in
// the audio.
voice::Timer newWordTimer(const config::Resolved& cfg, const base::LogFunc& logf) {
  voice::FFmpegFound found = voice::FindFFmpeg(cfg.FFmpegPath);
  voice::Timer timer;
  if (found.Path.empty()) {
    logf("captions: %s, so word timings are estimated without the pauses in the audio", found.Reason);
    return timer;
  }
  timer.Silences = voice::FFmpegSilences(found.Path);
  return timer;
}

std::shared_ptr<voice::Engine> ConfiguredEngine(const config::Resolved& cfg, base::Logger& logger) {
  Daemon bare(cfg, logger, "");
  // Must be set before selectEngine runs, because localEngine and cloudEngine hand the compressor
  // to the engine they build.
  bare.compressor = newSpeechCompressor(cfg, bare.logf);
  return bare.selectEngine();
}

// Follows the configured name first and otherwise detects: the local server, ElevenLabs if it has
// a key, the system voice, and finally the log. Gemini and OpenAI are used only when asked for by
// name, even if their keys are present. The result is never null.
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
    // The attempt just made failed for want of an address or a player, so trying again below would
    // only repeat its log lines.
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
    // A configured local server wins here even if it isn't answering yet, since localEngine
    // returns an engine in that case too.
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
  // An explicitly chosen cloud engine is never replaced by the local one, so there is nothing to
  // watch for.
  if (!(asked.empty() || asked == "local" || asked == "system" || asked == "log")) return;
  base::Ticker ticker(kLocalEngineWatchEvery);
  while (ticker.C().Receive(ctx)) {
    // Once the queue holds the local engine, each tick only probes it. Building a new one every 30
    // s would replace the engine in use.
    if (queue->Engine() == "local") {
      probeLocal(ctx);
      continue;
    }
    if (auto local = localEngine(voice::FindPlayer(), false)) {
      // The engine is switched before the voices are loaded, because tryLoadVoices asks whichever
      // engine the queue holds. The pool is cleared as well, since its names belong to the
      // previous engine.
      queue->SetEngine(local);
      logf("engine: switched to local, it became reachable");
      voices->clearPool();
      (void)base::Go([this, ctx] { loadVoices(ctx); });
    }
  }
}

// The result says whether loadVoices may stop, not whether voices were found: no engine or an
// empty list also gives true. Only a failed listing gives false and is tried again.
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
  // The persona's voice is held back from the pool so that no session is given the same one.
  for (const auto& v : *list) {
    if (v != persona) pool.push_back(v);
  }
  voices->set(pool, persona);
  // The pool lacks the persona's voice, so it is counted back in: 9 pool voices and a reserved one
  // are reported as 10.
  logf("%d voices available, %q reserved for Pellora", pool.size() + (persona.empty() ? 0 : 1), persona);

  int synced = 0;
  for (const auto& s : reg->All()) {
    // Derived afresh from the folder when there is one, so a changed naming rule reaches old
    // records. Otherwise the stored name is all there is.
    std::string project = s.Cwd.empty() ? s.Project : naming::ProjectOn(hostOf(s), s.Cwd);
    if (project.empty()) continue;
    // A session without a voice doesn't count as off, and neither does any session while the pool
    // is empty, as when the engine has just the persona's voice. Otherwise a voice missing from
    // the pool, such as one from the previous engine, does.
    bool voiceOff = !s.Identity.voice.empty() && !pool.empty() &&
                    std::find(pool.begin(), pool.end(), s.Identity.voice) == pool.end();
    // Sessions that already match keep their identity, so a restart with the same engine doesn't
    // change the voices people know.
    if (!voiceOff && s.Identity.name == project && s.Project == project) continue;
    registry::Session rec = s;
    // The identity is cleared on a copy, so that ensureIdentity doesn't find the old one there.
    // The registry's record keeps its old values until the update below.
    rec.Identity = {};
    protocol::Identity id = ensureIdentity(rec, project);
    reg->Update(s.SessionID, [&](registry::Session& r) {
      r.Identity = id;
      // Without a folder the project was taken from the record itself, so there is nothing new to
      // write.
      if (!r.Cwd.empty()) r.Project = project;
    });
    ++synced;
  }
  if (synced > 0) logf("synced %d session identities to current engine and project names", synced);
  return true;
}

// Repeats until the voices are listed or the context ends, so it belongs in a task of its own.
void Daemon::loadVoices(const base::Context& ctx) {
  base::Duration wait = kFirstVoicesWait;
  while (!tryLoadVoices(ctx)) {
    if (ctx.WaitFor(wait)) return;
    // The limit is tested before doubling, so the waits run 5, 10, 20, 40, 80, 160 and 320 s and
    // then stay at 320 s.
    if (wait < kLongestVoicesWait) wait *= 2;
  }
}

void Daemon::warm() {
  if (!cfg.WarmSpeech) return;
  auto engine = queue->EngineRef();
  // Engines that don't implement Warmer give null here and are skipped.
  auto warmer = std::dynamic_pointer_cast<voice::Warmer>(engine);
  if (!warmer) return;
  // Asked last, once it is clear that warming is switched on and the engine can do it. An empty
  // answer means that nothing needs warming now.
  std::optional<std::string> due = voices->warmDue(cfg.WarmInterval);
  if (!due) return;
  std::string voice = *due;
  (void)background->Go([this, warmer, voice, until = runningContext().WithTimeout(kWarmLimit)] {
    // Runs in the background for at most kWarmLimit, and a failure is only logged. The captured
    // pointer keeps the engine alive even if the queue switches to another one meanwhile.
    if (auto st = warmer->Warm(until, voice); !st) {
      logf("warming speech engine: %v", st.error());
    }
  });
}

}  // namespace pellora::daemon
