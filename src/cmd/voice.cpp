// `pellora voice test [text]` and `pellora voice list`: one utterance with
// the engine the daemon would speak with, and that engine's voices, without
// a running daemon.
#include "cmd/voice.h"

#include <unistd.h>

#include <cmath>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/speech/configured_engine.h"
#include "voice/engine.h"
#include "voice/fallback.h"
#include "voice/player.h"
#include "voice/unavailable.h"

namespace pellora::cmd {
namespace {

using namespace std::chrono_literals;

// Tries out the configured speech engine directly, in this process. runVoice loads the
// configuration and goes to listVoices, which prints the engine's voices, or to checkVoice, which
// makes one utterance and plays it, or saves it where no player is found. Both build the engine
// with an IndentedLog, whose background thread passes the engine's log lines to standard output
// through prefixWriter. That log is closed before results are printed, so the engine's lines stand
// above them.
constexpr std::string_view kDefaultSentence = "Hello. This is Pellora, and this is how I'll sound.";

// The engine's own log lines, each written indented by two blanks: a logger
// on a pipe whose lines lose their time stamp on the way to `out`.
class IndentedLog {
 public:
  IndentedLog() {
    int p[2];
    // Without a pipe the logger writes straight to standard error, unindented, and write_ stays
    // -1, which makes Close do nothing.
    if (::pipe(p) != 0) {
      logger_ = std::make_unique<base::Logger>(2);
      return;
    }
    read_ = p[0];
    write_ = p[1];
    logger_ = std::make_unique<base::Logger>(write_);
    thread_ = std::thread([this] {
      prefixWriter w{stdout, "  "};
      std::string buf;
      char chunk[4096];
      ssize_t n;
      // One read may end in the middle of a line or hold several, so bytes collect in buf and only
      // whole lines are taken off it. The loop ends when read reports end of input or an error.
      while ((n = ::read(read_, chunk, sizeof chunk)) > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, nl + 1);
          buf.erase(0, nl + 1);
          // "2006/01/02 15:04:05.000000 " is 27 bytes.
          if (line.size() > 27 && line[4] == '/' && line[26] == ' ') line.erase(0, 27);
          w.Write(line);
        }
      }
    });
  }
  ~IndentedLog() { Close(); }
  base::Logger& Logger() { return *logger_; }
  // Waits until every line written so far has been printed.
  void Close() {
    // Callers close early and the destructor closes again, so a second call must do nothing.
    if (write_ < 0) return;
    ::close(write_);
    write_ = -1;
    // The thread leaves its loop at end of input, which comes only once the write end is closed;
    // joining before that would wait forever. The read end is closed last because the thread uses
    // it until it finishes.
    if (thread_.joinable()) thread_.join();
    ::close(read_);
  }

 private:
  int read_ = -1, write_ = -1;
  std::unique_ptr<base::Logger> logger_;
  std::thread thread_;
};

std::string roundedMillis(base::Duration d) {
  // Nanoseconds to the nearest whole millisecond: 1,234,567,890 gives 1235 ms.
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::round(static_cast<double>(d.count()) / 1e6)));
  return base::FormatDuration(ms);
}

}  // namespace

// The prefix goes on once per call, not once per line inside `bytes`, so a caller has to pass one
// line at a time. The return value counts the caller's bytes and leaves the prefix out.
std::size_t prefixWriter::Write(std::string_view bytes) {
  std::string out = prefix + std::string(bytes);
  std::fwrite(out.data(), 1, out.size(), w);
  std::fflush(w);
  return bytes.size();
}

std::string extensionOf(std::string_view format) {
  if (base::Contains(format, "mpeg") || base::Contains(format, "mp3")) return ".mp3";
  if (base::Contains(format, "ogg") || base::Contains(format, "opus")) return ".ogg";
  // A format matched by neither test above is named .wav, an unknown one included.
  return ".wav";
}

base::Status listVoices(const config::Resolved& cfg) {
  IndentedLog log;
  auto engine = daemon::ConfiguredEngine(cfg, log.Logger());
  auto voices = engine->Voices(base::Context::Background().WithTimeout(20s));
  // Closing here prints the engine's pending log lines before the list or the error.
  log.Close();
  if (!voices) return base::Fail(base::Errorf("listing %s voices: %w", engine->Name(), voices.error()));
  std::string out = base::Sprintf("engine %s, %d voices\n", engine->Name(), voices->size());
  for (const auto& v : *voices)
    out += base::Sprintf("  %s%s\n", v,
                         !cfg.PelloraVoice.empty() && v == cfg.PelloraVoice ? "  (Pellora's, from pellora_voice)" : "");
  if (!voices->empty()) out += "Each session gets one of these to itself; Pellora keeps one for its own lines.\n";
  Print(out);
  return {};
}

base::Status checkVoice(const config::Resolved& cfg, const std::string& text) {
  IndentedLog log;
  std::shared_ptr<voice::Engine> engine = daemon::ConfiguredEngine(cfg, log.Logger());
  log.Close();
  if (auto* u = dynamic_cast<voice::Unavailable*>(engine.get())) return base::Fail(u->Reason);
  // Fails when the engine that came back is not the configured one: testing the substitute would
  // say nothing about the one asked for. An empty setting accepts whichever engine was picked.
  if (!cfg.Engine.empty() && engine->Name() != cfg.Engine)
    return base::Fail(base::Sprintf("%s could not be used here (see above), so the daemon would speak with %s",
                                    cfg.Engine, engine->Name()));
  // The primary is taken out of its wrapper so that its own failure is reported rather than
  // covered by the fallback. This has to come before the Synthesizer cast, which must look at the
  // engine actually being tested.
  if (auto* f = dynamic_cast<voice::Fallback*>(engine.get()); f && f->Primary) engine = f->Primary;
  // One 90-second limit covers listing the voices, making the clip and playing it.
  auto ctx = base::Context::Background().WithTimeout(90s);
  auto voices = engine->Voices(ctx);
  if (!voices) return base::Fail(base::Errorf("%s could not list its voices: %w", engine->Name(), voices.error()));
  std::string chosen;
  if (!voices->empty()) {
    // The first voice listed is the starting choice, and pellora_voice replaces it only if the
    // engine lists it. With no voices at all, chosen stays empty and is reported as "default".
    chosen = voices->front();
    for (const auto& v : *voices)
      if (!cfg.PelloraVoice.empty() && v == cfg.PelloraVoice) chosen = v;
  }
  // An engine that is no Synthesizer gives no clip to measure or save, so it is asked to speak by
  // itself and its result is the command's.
  auto* synth = dynamic_cast<voice::Synthesizer*>(engine.get());
  if (!synth) {
    Print(base::Sprintf("Speaking through %s...\n", engine->Name()));
    return engine->Speak(ctx, text, chosen);
  }
  auto began = base::SteadyNow();
  auto clip = synth->Synthesize(ctx, text, chosen);
  // A clip without audio is turned into a failure so that the next check reports both cases the
  // same way.
  if (clip && clip->Audio.empty()) clip = base::Fail("the speech engine returned no audio");
  if (!clip) return base::Fail(base::Errorf("%s could not make speech: %w", engine->Name(), clip.error()));
  std::string took = roundedMillis(base::SteadyNow() - began);
  // The clip's length is not told yet.
  std::string length;
  // Whole kilobytes, rounded down: 50,000 bytes show as 48.
  Print(base::Sprintf("%s made %d KB of %s in %s%s, in the voice %q.\n", engine->Name(), clip->Audio.size() / 1024,
                      clip->Type, took, length, chosen.empty() ? "default" : chosen));
  if (voice::FindPlayer().Available()) {
    Print("Playing it now.\n");
    // Playback trouble is printed but does not fail the command, since the clip itself was made.
    if (auto st = synth->PlayAudio(ctx, clip->Audio, clip->Type); !st)
      Print(base::Sprintf("It was made but could not be played here: %v\n", st.error()));
    return {};
  }
  std::string path = base::Join({cfg.StateDir, "voice-test" + extensionOf(clip->Type)});
  std::string_view data(reinterpret_cast<const char*>(clip->Audio.data()), clip->Audio.size());
  if (auto st = base::WriteFile(path, data, 0600); !st) return st;
  Print(base::Sprintf("No audio player here, so it is saved at %s to listen to.\n", path));
  return {};
}

base::Status runVoice(const Args& args) {
  if (args.empty()) return base::Fail("usage: pellora voice test [text] | pellora voice list");
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  if (args[0] == "list") return listVoices(*cfg);
  if (args[0] == "test") {
    // Index 1 leaves out the word "test" itself; with nothing after it, the default sentence is
    // used.
    std::string text = joinArgs(args, 1);
    return checkVoice(*cfg, text.empty() ? std::string(kDefaultSentence) : text);
  }
  return base::Fail(base::Sprintf("unknown voice command %q: use test or list", args[0]));
}

}  // namespace pellora::cmd
