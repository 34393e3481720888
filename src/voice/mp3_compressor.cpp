/*
 * Converts WAV clips through a pluggable encoder, falling back to the original audio, and finds
 * and runs the ffmpeg program. Compress hands each outcome to noteFailure or noteSuccess, which
 * share a small record under a lock and turn a run of failures into one early report, hourly
 * reminders and one recovery line. The search for ffmpeg goes from the configured path to $PATH to
 * a list of directories, and collects where it looked for the reason it gives.
 */
#include "voice/mp3_compressor.h"

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "voice/audio_length.h"
#include "voice/report.h"

namespace pellora::voice {
namespace {

constexpr base::Duration kCompressTimeout = std::chrono::seconds(20);
constexpr base::Duration kReportEvery = std::chrono::hours(1);

}  // namespace

Clip MP3Compressor::Compress(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  const auto unchanged = [&] { return Clip{audio, content_type}; };
  if (!Encode || !isWAV(audio)) return unchanged();

  // Derived from the caller's context, so the encoder stops at whichever comes first, the time
  // limit or the caller's end.
  const base::Context limited = ctx.WithTimeout(Timeout > base::Duration::zero() ? Timeout : kCompressTimeout);
  const base::SteadyTime start = Clock();
  auto encoded = Encode(limited, audio);
  limited.Cancel();
  // An encoder that succeeds with no bytes would otherwise replace good WAV with silence.
  if (encoded && encoded->empty()) encoded = base::Fail("encoder produced no audio");
  if (!encoded) {
    // This asks the caller's context, not the limited one: running into the time limit is still
    // recorded as a failure.
    if (ctx.Done()) return unchanged();  // the caller gave up: not the encoder's failure
    noteFailure(encoded.error(), Clock() - start);
    return unchanged();
  }
  noteSuccess();
  return Clip{std::move(*encoded), "audio/mpeg"};
}

// Decides under the lock and logs after releasing it. The first failure of a run is reported at
// once; those within the next hour only raise the count; the first one after that reports the
// count and starts a new hour.
void MP3Compressor::noteFailure(const base::Error& err, base::Duration elapsed) {
  bool was_failing = false;
  int count = 0;
  {
    std::lock_guard lock(mu);
    const base::SteadyTime now = Clock();
    was_failing = failing;
    failing = true;
    // Without the was_failing test, a new run of failures soon after a recovery would stay silent
    // until the hour was over.
    if (was_failing && now - lastLogged < kReportEvery) {
      ++suppressed;
      return;
    }
    count = suppressed;
    suppressed = 0;
    lastLogged = now;
  }
  if (was_failing) {
    Logf("speech: compressing to MP3 is still failing, sending WAV instead; %d more failures since the last report: %v",
         count, err);
  } else {
    Logf("speech: compressing to MP3 failed after %s, sending WAV instead (nothing is lost, it is just about eight "
         "times larger): %v",
         roundToMillisecond(elapsed), err);
  }
}

// The flag is read and cleared in one locked step, so when several threads succeed at once only
// one of them logs the recovery.
void MP3Compressor::noteSuccess() {
  bool was_failing = false;
  {
    std::lock_guard lock(mu);
    was_failing = failing;
    failing = false;
    suppressed = 0;
  }
  if (was_failing) Logf("speech: compressing to MP3 is working again");
}

bool isExecutable(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->is_regular && (info->Perm() & 0111) != 0;
}

// Without a line feed, find returns npos and substr keeps the whole text.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

const std::vector<std::string>& ffmpegSearchDirs() {
  static const std::vector<std::string> dirs = [] {
    // getenv returns null for an unset variable, which must not reach std::string.
    const char* user = std::getenv("USER");
    return std::vector<std::string>{
        "/run/current-system/sw/bin",
        "/etc/profiles/per-user/" + std::string(user ? user : "") + "/bin",
        "~/.nix-profile/bin",
        "/opt/homebrew/bin",
        "/usr/local/bin",
        "/usr/bin",
    };
  }();
  return dirs;
}

FFmpegFound findFFmpegIn(const std::string& configured, const std::vector<std::string>& dirs) {
  if (!configured.empty()) {
    if (isExecutable(configured)) return {configured, ""};
    return {"", base::Sprintf("ffmpeg_path %s is not an executable file", configured)};
  }
  if (auto found = base::LookPath("ffmpeg")) return {*found, ""};

  std::vector<std::string> searched{"PATH"};
  for (const std::string& listed : dirs) {
    std::string dir = listed;
    if (base::HasPrefix(dir, "~/")) {
      auto home = base::HomeDir();
      // With no home directory this entry cannot be tried, so it is also left out of the reason.
      if (!home) continue;
      dir = base::Join(*home, dir.substr(2));
    }
    if (const std::string candidate = base::Join(dir, "ffmpeg"); isExecutable(candidate)) return {candidate, ""};
    searched.push_back(dir);
  }
  return {"", "ffmpeg not found in " + base::Join(searched, ", ")};
}

base::Result<base::RunResult> runFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                                        std::span<const std::string_view> args, const Bytes& input, bool keepOutput) {
  base::RunOptions options;
  options.args.reserve(args.size() + 1);
  options.args.push_back(ffmpeg);
  for (std::string_view arg : args) options.args.emplace_back(arg);
  options.stdin_data = std::string(input.begin(), input.end());
  if (!keepOutput) options.stdout_limit = 0;
  options.ctx = ctx;
  auto run = base::Run(options);
  // Looked at before the run's own result, so that a run cut short is reported as cancelled or
  // timed out and not as a failed exit.
  if (auto ended = ctx.Err()) return base::Fail(base::Errorf("ffmpeg: %w", *ended));
  if (!run) return base::Fail(base::Errorf("ffmpeg: %w", run.error()));
  if (!run->exit.Success()) {
    return base::Fail(base::Errorf("ffmpeg: %w: %s", base::Error(run->exit.String()),
                                   base::TrimSpace(firstLine(run->stderr_text))));
  }
  return run;
}

FFmpegFound FindFFmpeg(const std::string& configured) { return findFFmpegIn(configured, ffmpegSearchDirs()); }

}  // namespace pellora::voice
