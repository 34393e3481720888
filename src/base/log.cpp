/*
 * Stamps each message, caps its length and writes the finished line straight to the console
 * descriptor and, while one is open, to the log file. Nothing is buffered here. One mutex covers
 * both the writes and the swapping of the file descriptor, so a file is not closed while a line is
 * going into it. LogFunc wraps a Logger or any other sink behind one callable.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/core.h>

namespace pellora::base {
namespace {

// Writes all of `data`, retrying short writes and interrupts; gives up
// quietly on any other failure.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(int console_fd, WallClock clock)
    : console_fd_(console_fd),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

Logger::~Logger() { CloseFile(); }

Status Logger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::lock_guard lock(mu_);
  // The new file is open by now, so a failed open has left the old one in use.
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  return {};
}

void Logger::CloseFile() {
  std::lock_guard lock(mu_);
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
}

// Go's "2006/01/02 15:04:05.000000 ": local time, microseconds truncated.
std::string Logger::Stamp() const {
  using namespace std::chrono;
  auto now = clock_();
  auto since = now.time_since_epoch();
  // Rounding down keeps the fraction between 0 and 999999 even before 1970.
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string CapLine(std::string_view message) {
  if (message.size() <= kMaxLineBytes) return std::string(message);
  // Cut at the start of a character, so that the line stays valid UTF-8.
  std::size_t keep = kMaxLineBytes;
  while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  std::string out(message.substr(0, keep));
  out += fmt::format("\u2026 [cut {} bytes]", message.size() - keep);
  return out;
}

void Logger::Print(std::string_view message) {
  std::string line = Stamp();
  line += CapLine(message);
  // The stamp is never empty, so back() is valid for an empty message too.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  WriteAll(console_fd_, line);
  if (file_fd_ >= 0) WriteAll(file_fd_, line);
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

LogFunc::LogFunc() : sink_([](std::string_view message) { DefaultLogger().Print(message); }) {}

LogFunc::LogFunc(Logger& logger) : sink_([&logger](std::string_view message) { logger.Print(message); }) {}

// Calling an empty std::function throws, so a sink that does nothing takes its place.
LogFunc::LogFunc(Sink sink) : sink_(sink ? std::move(sink) : Sink([](std::string_view) {})) {}

}  // namespace pellora::base
