// voice::MP3Compressor: turns engine WAV into MP3 through an encoder (the
// daemon's ffmpeg run) before the audio leaves the daemon; and FindFFmpeg,
// which finds the ffmpeg program. Compression is only an optimisation:
// whenever it cannot be done the WAV goes out unchanged, and the failure is
// logged at most once an hour while it lasts. Thread-safe: Compress may run
// on several threads at once; the failure record is kept under a lock.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "voice/engine.h"

namespace pellora::voice {

// Turns WAV bytes into MP3 bytes; ends its work when the context ends.
using EncodeFunc = std::function<base::Result<Bytes>(const base::Context& ctx, const Bytes& wav)>;

class MP3Compressor : public Compressor {
 public:
  // The encoder; unset: nothing is ever converted.
  EncodeFunc Encode;
  // The encoder's time limit per call; zero or less: 20 s.
  base::Duration Timeout{0};
  // Where failures and the recovery are reported; discards by default.
  base::LogFunc Logf{base::LogFunc::Sink()};
  // The clock of the elapsed times and the hourly report (tests move it).
  std::function<base::SteadyTime()> Clock = base::SteadyNow;

  // RIFF/WAVE audio as MP3 ("audio/mpeg"); any other audio, and WAV that
  // could not be converted, as it came. Never fails.
  Clip Compress(const base::Context& ctx, const Bytes& audio, const std::string& content_type) override;

 private:
  void noteFailure(const base::Error& err, base::Duration elapsed);
  void noteSuccess();

  std::mutex mu;  // guards the three below; never held while encoding or logging
  bool failing = false;
  base::SteadyTime lastLogged{};
  int suppressed = 0;  // failures since the last report that were not logged
};

// The ffmpeg program to use, or an empty Path and the Reason there is none.
struct FFmpegFound {
  std::string Path;
  std::string Reason;
};

// The configured path when it is set (and then nothing else), else ffmpeg on
// $PATH, else in the usual install directories (Nix, Homebrew, /usr/local,
// /usr/bin).
FFmpegFound FindFFmpeg(const std::string& configured);

// FindFFmpeg with its own list of directories to try after $PATH; one that
// starts with "~/" is under the home directory.
FFmpegFound findFFmpegIn(const std::string& configured, const std::vector<std::string>& dirs);
// The directories FindFFmpeg tries, read once from $USER at first use.
const std::vector<std::string>& ffmpegSearchDirs();

// Whether `path` (links followed) is a regular file with an execute bit.
bool isExecutable(const std::string& path);
// `text` up to its first line feed.
std::string firstLine(std::string_view text);

// Runs the ffmpeg at `ffmpeg` with `args` and `input` on its standard input
// until it ends or `ctx` does; standard output is kept only when
// `keepOutput`. Fails with "ffmpeg: <why>": the context's error when it
// ended, else the failure to start, else the exit and the first line of
// what ffmpeg wrote to standard error.
base::Result<base::RunResult> runFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                                        std::span<const std::string_view> args, const Bytes& input, bool keepOutput);

}  // namespace pellora::voice
