/*
 * Tests the logger through real files: a fixture opens a scratch console file in place of standard
 * error, the logger writes to it, and the tests read it and any log file back by path. Fixed
 * clocks make whole lines comparable where the content matters, while tests on the system clock
 * check the stamp by its shape. Since the logger does not buffer, a line can be read as soon as
 * Print returns.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pellora::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The stamp is 10 bytes of date, a space, 15 of time with its fraction, and a closing space: 27 in
// all, the number the tests cut off before comparing messages.
const char kStampPattern[] = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )";

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops the newlines and adds no empty line after the last one: "a\nb\n" gives two lines,
// and so does "a\nb".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// A scratch directory, and a file in it that stands in for standard error.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/pellora-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // O_APPEND makes every write land at the current end, which lets a test truncate the file and
    // start again at offset 0.
    console_fd_ = ::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(console_fd_, 0);
  }
  void TearDown() override {
    ::close(console_fd_);
    fs::remove_all(dir_);
  }
  std::string Console() const { return ReadFile(dir_ / "console"); }

  fs::path dir_;
  int console_fd_ = -1;
};

TEST_F(LogTest, StampIsLocalTimeWithTruncatedMicroseconds) {
  // 123456789 ns past a whole second: the stamp shows 123456, not 123457.
  auto instant = system_clock::time_point(std::chrono::seconds(1781623445)) + std::chrono::nanoseconds(123456789);
  Logger logger(console_fd_, [&] { return instant; });
  logger.Print("codex app-server: thread abc closed");

  // The expected date goes through localtime_r as well, so the test holds in any time zone.
  std::time_t t = 1781623445;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(Console(), std::string(date) + ".123456 codex app-server: thread abc closed\n");
}

TEST_F(LogTest, StampPadsSmallFractions) {
  // 42 microseconds have to appear as .000042; without zero padding they would read as .42.
  auto instant = system_clock::time_point(std::chrono::seconds(1781623445)) + std::chrono::microseconds(42);
  Logger logger(console_fd_, [&] { return instant; });
  logger.Print("x");
  EXPECT_THAT(Console(),
              testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.000042 x)" "\n"));
}

TEST_F(LogTest, RealClockStampShape) {
  Logger logger(console_fd_);
  logger.Print("PELLORA LINK STALLED");
  EXPECT_THAT(Console(), testing::MatchesRegex(std::string(kStampPattern) + "PELLORA LINK STALLED\n"));
}

TEST_F(LogTest, LongMessagesAreCutWithAMarker) {
  Logger logger(console_fd_, [] { return system_clock::time_point(std::chrono::seconds(1781623445)); });
  // 64 KiB less one byte of "a", then "é" (two bytes) across the limit.
  std::string message(kMaxLineBytes - 1, 'a');
  // The "é" fills bytes 65535 and 65536, so a cut at 65536 would split it. The cut moves back to
  // 65535 and drops its 2 bytes and the 10000000 after it: 10000002.
  message += "\xc3\xa9";
  message += std::string(10000000, 'b');
  logger.Print(message);
  logger.Print(std::string(kMaxLineBytes, 'c'));  // at the limit: whole
  auto lines = Lines(Console());
  ASSERT_EQ(lines.size(), 2u);
  std::string first = lines[0].substr(27);
  EXPECT_EQ(first, std::string(kMaxLineBytes - 1, 'a') + "\xe2\x80\xa6 [cut 10000002 bytes]");
  EXPECT_EQ(lines[1].substr(27), std::string(kMaxLineBytes, 'c'));
}

TEST_F(LogTest, NewlineAddedOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"a", "a\n"}, {"a\n", "a\n"}, {"", "\n"}, {"a\n\n", "a\n\n"}, {"a\nb", "a\nb\n"},
  };
  auto instant = system_clock::time_point(std::chrono::seconds(1781623445));
  for (const auto& c : cases) {
    // Each case starts from an empty file, since Console() reads all of it.
    ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
    Logger logger(console_fd_, [&] { return instant; });
    logger.Print(c.message);
    std::string out = Console();
    ASSERT_EQ(out.size(), 27 + c.written.size()) << out;  // the stamp is 27 bytes
    EXPECT_EQ(out.substr(27), c.written) << testing::PrintToString(c.message);
  }
}

TEST_F(LogTest, FileIsAppendedWithMode0600AndCloseOnExec) {
  fs::path path = dir_ / "pellora.log";
  {
    std::ofstream(path) << "earlier line\n";
  }
  fs::path fresh = dir_ / "fresh.log";
  // A fixed mask makes the mode check below independent of the caller's: 0600 loses nothing to
  // 022, whereas 0666 would come out as 0644.
  mode_t old_mask = ::umask(022);
  Logger logger(console_fd_);
  ASSERT_TRUE(logger.OpenFile(path).has_value());
  logger.Print("first");
  // A second OpenFile sends the later lines to the new file only.
  ASSERT_TRUE(logger.OpenFile(fresh).has_value());
  ::umask(old_mask);

  // The open descriptor does not leak into children.
  bool found = false;
  // Each entry here is a link from a descriptor number to its open file, which finds the logger's
  // private descriptor by path.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fresh) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    found = true;
  }
  // Without this the test would pass when no descriptor matched.
  EXPECT_TRUE(found);

  logger.Print("second");
  logger.CloseFile();
  logger.Print("third");

  auto old_lines = Lines(ReadFile(path));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_EQ(old_lines[0], "earlier line");
  EXPECT_THAT(old_lines[1], testing::MatchesRegex(std::string(kStampPattern) + "first"));
  auto new_lines = Lines(ReadFile(fresh));
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_THAT(new_lines[0], testing::MatchesRegex(std::string(kStampPattern) + "second"));

  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Standard error got every line, the one after CloseFile included.
  EXPECT_EQ(Lines(Console()).size(), 3u);
}

TEST_F(LogTest, OpenFailureKeepsTheEarlierFile) {
  fs::path path = dir_ / "pellora.log";
  Logger logger(console_fd_);
  ASSERT_TRUE(logger.OpenFile(path).has_value());
  // O_CREAT creates the file but not its parent folder, so this open fails with ENOENT.
  std::string missing = (dir_ / "no-such-dir" / "pellora.log").string();
  auto status = logger.OpenFile(missing);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(status.error().Is(ErrorKind::kNotFound));
  logger.Print("still here");
  EXPECT_THAT(ReadFile(path), testing::MatchesRegex(std::string(kStampPattern) + "still here\n"));
}

TEST_F(LogTest, ConcurrentLinesAreWhole) {
  fs::path path = dir_ / "pellora.log";
  Logger logger(console_fd_);
  ASSERT_TRUE(logger.OpenFile(path).has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // The jthreads join at the end of this block, so both files are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        // Long lines of varying length make torn writes show.
        for (int i = 0; i < kLines; ++i) {
          logger.Print("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                       std::string(100 + (i * 37 % 900), static_cast<char>('a' + t)));
        }
      });
    }
  }
  const std::regex line_re(std::string(kStampPattern) + R"(t([0-9]) ([0-9]+) ([a-h]+))");
  for (const std::string& text : {ReadFile(path), Console()}) {
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;  // each thread's lines appear in its own order
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      // A missing counter starts at 0, so a lost, repeated or reordered line breaks the count.
      EXPECT_EQ(i, next[t]++);
      EXPECT_EQ(m[3].str(), std::string(100 + (i * 37 % 900), static_cast<char>('a' + t)));
    }
  }
}

TEST_F(LogTest, LogFuncFormatsWithGoVerbs) {
  std::vector<std::string> got;
  // The view is valid only during the call, so the sink stores a copy.
  LogFunc log([&](std::string_view message) { got.emplace_back(message); });
  LogFunc copy = log;
  copy("slash command: typing into %s pane %d: %s", "zellij", 3, "gone");
  log("codex app-server: %q failed after %v: %v", "turn/start", std::chrono::milliseconds(1500), Error("broken pipe"));
  EXPECT_THAT(got, testing::ElementsAre("slash command: typing into zellij pane 3: gone",
                                        "codex app-server: \"turn/start\" failed after 1.5s: broken pipe"));

  LogFunc discard{LogFunc::Sink()};
  discard("nothing %s", "happens");

  auto instant = system_clock::time_point(std::chrono::seconds(1781623445));
  Logger logger(console_fd_, [&] { return instant; });
  LogFunc to_logger(logger);
  to_logger("session %s: %d prompts", "1234abcd", 2);
  EXPECT_EQ(Console().substr(27), "session 1234abcd: 2 prompts\n");
}

TEST_F(LogTest, DefaultLoggerWritesToItsFile) {
  fs::path path = dir_ / "default.log";
  // The default logger is shared by the whole process, so the test has to close this file again
  // before the fixture removes its folder.
  ASSERT_TRUE(DefaultLogger().OpenFile(path).has_value());
  Logf("daemon: listening on %s", "127.0.0.1:8791");
  LogFunc()("daemon: %d sessions", 4);
  DefaultLogger().CloseFile();
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(std::string(kStampPattern) + "daemon: listening on 127.0.0.1:8791"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(std::string(kStampPattern) + "daemon: 4 sessions"));
}

}  // namespace
}  // namespace pellora::base
