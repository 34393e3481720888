/*
 * Tests the MP3 compressor and the search for ffmpeg. Most compressor tests use a fixture with a
 * scripted encoder and a clock moved by hand, so that the hourly reports can be checked without
 * waiting. Others run a fake ffmpeg that records its arguments and input, or the real program
 * where it is installed. The search tests change PATH and HOME to steer which directory wins and
 * compare the reason given when none does.
 */
#include "voice/mp3_compressor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;
using testutil::FakePrograms;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::bytes;

// A header that passes for WAV, and a few samples.
const Bytes kWAV = bytes(std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + "samples");

// The arguments the daemon runs ffmpeg with.
const std::vector<std::string> kFFmpegArgs{"-hide_banner", "-loglevel", "error", "-f",         "wav",  "-i",
                                           "pipe:0",       "-map_metadata", "-1", "-ac", "1", "-codec:a",
                                           "libmp3lame",   "-b:a", "48k", "-f", "mp3", "pipe:1"};

// An encoder that runs the ffmpeg at `path` as the daemon does.
EncodeFunc runFFmpeg(const std::string& path) {
  // The path is captured by value, since the returned encoder outlives the call that made it.
  return [path](const base::Context& ctx, const Bytes& wav) -> base::Result<Bytes> {
    base::RunOptions run;
    run.args = {path};
    run.args.insert(run.args.end(), kFFmpegArgs.begin(), kFFmpegArgs.end());
    run.stdin_data = std::string(wav.begin(), wav.end());
    run.ctx = ctx;
    // Makes Run fail on a non-zero exit, so that the compressor sees an error and keeps the WAV.
    run.check_exit = true;
    auto ran = base::Run(run);
    if (!ran) return base::Fail(base::Errorf("ffmpeg: %w", ran.error()));
    return bytes(ran->stdout_text);
  };
}

// A compressor wired to a scripted encoder. Tests set `next` to the result the encoder shall give,
// move `now` to let time pass, and read `lines` and `calls` afterwards. The callbacks hold a
// pointer to the fixture, so it must stay where it was made.
struct CompressorFixture {
  std::vector<std::string> lines;
  base::SteadyTime now = base::SteadyNow();
  MP3Compressor compressor;
  base::Result<Bytes> next = bytes("mp3");
  int calls = 0;

  CompressorFixture() {
    compressor.Logf = base::LogFunc([this](std::string_view line) { lines.emplace_back(line); });
    compressor.Clock = [this] { return now; };
    compressor.Encode = [this](const base::Context&, const Bytes&) {
      ++calls;
      // Moving the clock inside the encoder is what gives the failure report an elapsed time.
      now += std::chrono::microseconds(1234567);  // each attempt takes about 1.235 s
      return next;
    };
  }
  Clip compress() { return compressor.Compress(base::Context::Background(), kWAV, "audio/wav"); }
};

TEST(MP3CompressorTest, OnlyWAVIsConverted) {
  CompressorFixture f;
  struct Case {
    const char* name;
    Bytes audio;
  };
  for (const Case& c : {Case{"mp3", bytes("ID3\x03\0\0\0\0\0\0\0\0\0")}, Case{"short", bytes("RIFF\0\0\0\0WAV")},
                        Case{"riff but not wave", bytes("RIFF\0\0\0\0AVI samples")}}) {
    const Clip out = f.compressor.Compress(base::Context::Background(), c.audio, "audio/wav");
    EXPECT_EQ(out.Audio, c.audio) << c.name;
    EXPECT_EQ(out.Type, "audio/wav") << c.name;
  }
  // The encoder was not even tried, so these clips cannot count as failures.
  EXPECT_EQ(f.calls, 0);

  // The bytes decide, not the label: WAV sent as "application/octet-stream" is converted too.
  const Clip mp3 = f.compressor.Compress(base::Context::Background(), kWAV, "application/octet-stream");
  EXPECT_EQ(mp3.Audio, bytes("mp3"));
  EXPECT_EQ(mp3.Type, "audio/mpeg");

  // With no encoder set the WAV passes through, and without a logged failure.
  MP3Compressor without_encoder;
  EXPECT_EQ(without_encoder.Compress(base::Context::Background(), kWAV, "audio/wav").Audio, kWAV);
  EXPECT_TRUE(f.lines.empty());
}

TEST(MP3CompressorTest, FailuresAreReportedAtOnceThenHourlyWithTheirCount) {
  CompressorFixture f;
  f.next = base::Fail("ffmpeg: exit status 1: Invalid data found");
  Clip out = f.compress();
  EXPECT_EQ(out.Audio, kWAV);
  EXPECT_EQ(out.Type, "audio/wav");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "speech: compressing to MP3 failed after 1.235s, sending WAV instead (nothing is lost, it is just about "
            "eight times larger): ffmpeg: exit status 1: Invalid data found");

  // Each round moves the clock by 30 s plus the encoder's 1.235 s, so 99 rounds take about 3092 s.
  // That stays under the hour (3600 s), and all 99 failures are counted but not logged.
  for (int i = 0; i < 99; ++i) {
    f.now += 30s;
    f.compress();
  }
  EXPECT_EQ(f.lines.size(), 1u);
  // Now more than an hour has passed since the first report, so the next failure is logged along
  // with the 99 held back.
  f.now += 1h;
  f.next = bytes("");  // no audio is a failure too
  EXPECT_EQ(f.compress().Audio, kWAV);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "speech: compressing to MP3 is still failing, sending WAV instead; 99 more failures since the last "
            "report: encoder produced no audio");

  f.next = bytes("mp3");
  EXPECT_EQ(f.compress().Type, "audio/mpeg");
  // The second success adds no line, as the recovery has already been reported.
  EXPECT_EQ(f.compress().Type, "audio/mpeg");
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[2], "speech: compressing to MP3 is working again");

  // Far less than an hour has passed since the last report, but the recovery in between ended that
  // run.
  f.next = base::Fail("broken");  // a new run of failures is reported at once
  f.compress();
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_TRUE(base::HasPrefix(f.lines[3], "speech: compressing to MP3 failed after ")) << f.lines[3];
}

TEST(MP3CompressorTest, ACallerThatGivesUpGetsItsWAVAndChangesNothing) {
  CompressorFixture f;
  const base::Context ctx = base::Context::Background().WithCancel();
  // Cancelling from inside the encoder puts the caller's end in the middle of a running
  // conversion, the one moment when an encoder error must not be recorded.
  f.compressor.Encode = [&](const base::Context& limited, const Bytes&) -> base::Result<Bytes> {
    ctx.Cancel();
    EXPECT_TRUE(limited.Done());  // the encoder's context ends with the caller's
    return base::Fail("ffmpeg: context canceled");
  };
  EXPECT_EQ(f.compressor.Compress(ctx, kWAV, "audio/wav").Audio, kWAV);
  EXPECT_TRUE(f.lines.empty());

  // Not failing before, so a success reports no recovery.
  f.compressor.Encode = [](const base::Context&, const Bytes&) { return base::Result<Bytes>(bytes("mp3")); };
  EXPECT_EQ(f.compress().Type, "audio/mpeg");
  EXPECT_TRUE(f.lines.empty());
}

// The limit runs on real time, not on the fixture's clock, which this encoder leaves alone.
TEST(MP3CompressorTest, TheTimeLimitEndsASlowEncoder) {
  CompressorFixture f;
  f.compressor.Timeout = 50ms;
  f.compressor.Encode = [](const base::Context& ctx, const Bytes&) -> base::Result<Bytes> {
    // WaitFor returns false only if the full 10 s went by, so "late" would mean that the limit had
    // not reached the encoder.
    if (!ctx.WaitFor(10s)) return bytes("late");
    return base::Fail(*ctx.Err());
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.compress().Audio, kWAV);
  // Well above the 50 ms limit to allow for a slow machine, yet well below the 10 s the encoder
  // would take if left alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The caller's own context is still alive, so the timeout counts as a failure and is logged.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(f.lines[0], ": context deadline exceeded")) << f.lines[0];
}

TEST(MP3CompressorTest, RunsAnFFmpegProgramWithTheWAVOnItsInput) {
  FakePrograms fakes({"ffmpeg"});
  // The fake saves what it reads from standard input to this file, which lets the test compare it
  // with the WAV byte by byte.
  fakes.Set("FAKE_STDIN", fakes.File("stdin"));
  fakes.Output("ID3 mp3 frames");
  MP3Compressor compressor;
  compressor.Encode = runFFmpeg(fakes.File("ffmpeg"));
  const Clip out = compressor.Compress(base::Context::Background(), kWAV, "audio/wav");
  EXPECT_EQ(out.Audio, bytes("ID3 mp3 frames"));
  EXPECT_EQ(out.Type, "audio/mpeg");
  std::vector<std::string> run{"ffmpeg"};
  run.insert(run.end(), kFFmpegArgs.begin(), kFFmpegArgs.end());
  // Exactly one run, with the arguments in order; the record begins with the program's plain name,
  // not its full path.
  EXPECT_EQ(fakes.Runs(), std::vector<std::vector<std::string>>{run});
  EXPECT_EQ(base::ReadFile(fakes.File("stdin")).value_or(""), std::string(kWAV.begin(), kWAV.end()));

  // A failing exit must bring the WAV back in place of the program's output.
  fakes.Set("FAKE_EXIT", "1");
  EXPECT_EQ(compressor.Compress(base::Context::Background(), kWAV, "audio/wav").Audio, kWAV);
}

TEST(MP3CompressorTest, TurnsRealWAVIntoMP3WhenFFmpegIsInstalled) {
  const auto found = FindFFmpeg("");
  // Skipped, with the search's own reason, on machines without ffmpeg.
  if (found.Path.empty()) GTEST_SKIP() << found.Reason;
  // 1 s of silence: 16-bit mono at 8000 Hz.
  std::string wav = "RIFF";
  // WAV numbers are stored low byte first: 8000 is 0x1f40 and is written as 40 1f 00 00.
  const auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto le16 = [&](std::uint16_t v) {
    wav += static_cast<char>(v & 0xff);
    wav += static_cast<char>(v >> 8);
  };
  const std::uint32_t samples = 8000;
  // The size of all that follows this field: 4 bytes for "WAVE", 24 for the format block, 8 for
  // the data header and 2 for each sample, here 16036.
  le32(36 + samples * 2);
  wav += "WAVEfmt ";
  le32(16);     // format block size
  le16(1);      // PCM
  le16(1);      // mono
  le32(8000);   // sample rate
  le32(16000);  // bytes per second
  le16(2);      // bytes per sample
  le16(16);     // bits per sample
  wav += "data";
  le32(samples * 2);
  wav += std::string(samples * 2, '\0');

  MP3Compressor compressor;
  compressor.Encode = runFFmpeg(found.Path);
  const Clip out = compressor.Compress(base::Context::Background(), bytes(wav), "audio/wav");
  EXPECT_EQ(out.Type, "audio/mpeg");
  EXPECT_FALSE(out.Audio.empty());
  // At 48 kbit/s a second of sound needs about 6000 bytes, against 16044 for the WAV, so there is
  // ample room even with some overhead.
  EXPECT_LT(out.Audio.size(), wav.size());
}

TEST(FindFFmpegTest, AConfiguredPathIsTheOnlyOneTried) {
  FakePrograms fakes({"ffmpeg"});
  EXPECT_EQ(FindFFmpeg(fakes.File("ffmpeg")).Path, fakes.File("ffmpeg"));

  ASSERT_TRUE(base::WriteFile(fakes.File("plain"), "#!/bin/sh\n", 0644));
  // A directory may have execute bits but is no regular file, the plain file has mode 0644 and so
  // no execute bit, and the last path does not exist. A working ffmpeg is on $PATH all the while,
  // and must not be used instead.
  for (const std::string& bad : {fakes.Dir(), fakes.File("plain"), fakes.File("missing")}) {
    const FFmpegFound found = FindFFmpeg(bad);
    EXPECT_EQ(found.Path, "") << bad;
    EXPECT_EQ(found.Reason, "ffmpeg_path " + bad + " is not an executable file");
  }
}

TEST(FindFFmpegTest, LooksOnThePathThenInTheInstallDirectories) {
  FakePrograms fakes({"ffmpeg"});
  EXPECT_EQ(FindFFmpeg("").Path, fakes.File("ffmpeg"));

  TempDir home;
  TempDir empty_path;
  ScopedEnv home_env("HOME", home.Path());
  // An empty directory as the whole PATH hides both the fake and any installed ffmpeg, so the
  // search must go on to the listed directories.
  ScopedEnv path_env("PATH", empty_path.Path());
  ASSERT_TRUE(base::MkdirAll(home.File("bin"), 0755));
  // The first does not exist and the second exists without an ffmpeg; both must be passed over to
  // reach the third.
  const std::vector<std::string> dirs{"/nonexistent/a", "~/bin", fakes.Dir()};
  EXPECT_EQ(findFFmpegIn("", dirs).Path, fakes.File("ffmpeg"));

  const FFmpegFound none = findFFmpegIn("", {"/nonexistent/a", "~/bin"});
  EXPECT_EQ(none.Path, "");
  // The reason names the directory under home in full, so a reader sees where the search really
  // looked.
  EXPECT_EQ(none.Reason, "ffmpeg not found in PATH, /nonexistent/a, " + home.File("bin"));

  // With HOME empty, "~/bin" cannot be resolved: it is skipped and not named, and the search still
  // goes on to the next entry.
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(findFFmpegIn("", {"~/bin", "/nonexistent/a"}).Reason, "ffmpeg not found in PATH, /nonexistent/a");
}

TEST(FindFFmpegTest, SearchesTheUsualInstallDirectoriesInOrder) {
  // The expected list is built from the same variable with the same fallback, so the test holds
  // for any user and also where USER is unset.
  const char* user = std::getenv("USER");
  EXPECT_EQ(ffmpegSearchDirs(), (std::vector<std::string>{"/run/current-system/sw/bin",
                                                          "/etc/profiles/per-user/" + std::string(user ? user : "") +
                                                              "/bin",
                                                          "~/.nix-profile/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                                          "/usr/bin"}));
  EXPECT_EQ(firstLine("first\nsecond"), "first");
  EXPECT_EQ(firstLine("only"), "only");
}

}  // namespace
}  // namespace pellora::voice
