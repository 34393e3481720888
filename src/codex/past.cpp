/*
 * Finds a project's earlier sessions by walking dated folders, and pulls the opening prompt out of
 * a session file. PastSessions collects the rollouts of the day folders, sorts them by
 * modification time, then reads metadata from the newest down and stops once enough rows are
 * filled, so older files are listed but not opened. Metadata goes through cachedMeta, while the
 * prompt is read from disk again for each row.
 */
#include "codex/past.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "codex/parse.h"
#include "codex/rollout.h"

namespace pellora::codex {
namespace {

constexpr int kPastDays = 60;
constexpr std::size_t kPromptWindow = 1 << 20;
constexpr std::size_t kPromptBuffer = 256 << 10;

struct rollout {
  std::string path;
  std::chrono::system_clock::time_point mod;
};

// An empty originator counts as interactive; codex_exec, for one, counts as automated.
bool automated(const std::string& originator) {
  return !originator.empty() && originator != "codex-tui" && originator != "codex_cli_rs";
}

}  // namespace

std::vector<std::string> recentDays(const std::string& root, int days) {
  using namespace std::chrono;
  const base::Time now = base::Time::Now();
  // Counting in whole calendar days carries over month and year ends: the day before 1 March is
  // the last of February.
  const sys_days today{year_month_day{year{now.Year()}, month{static_cast<unsigned>(now.Month())},
                                      day{static_cast<unsigned>(now.Day())}}};
  std::vector<std::string> out;
  for (int i = 0; i < days; ++i) {
    const year_month_day d{today - std::chrono::days{i}};
    const std::string dir = base::Sprintf("%s/%04d/%02d/%02d", root, static_cast<int>(d.year()),
                                          static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    if (auto info = base::Stat(dir); info && info->is_dir) out.push_back(dir);
  }
  return out;
}

std::string FirstPrompt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const convo::Parser parse = ParserFor(path);
  std::string pending;
  std::string buf(kPromptBuffer, '\0');
  std::size_t total = 0;
  std::string found;
  auto take = [&](std::string_view line) {
    auto e = parse(line);
    // The first user entry with texts ends the search even when they trim to nothing; the result
    // is then empty.
    if (e && e->Type == "user" && !e->Texts.empty()) {
      found = base::TrimSpace(base::Join(e->Texts, "\n"));
      return true;
    }
    return false;
  };
  bool done = false;
  while (!done && total < kPromptWindow) {
    const ssize_t n = ::read(fd, buf.data(), std::min(kPromptBuffer, kPromptWindow - total));
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (take(std::string_view(pending).substr(start, nl - start))) {
        done = true;
        break;
      }
    }
    // Keeps the unfinished line for the next read: "a\nbc" leaves "bc". The views handed to take
    // point into pending, so this must wait until the scan is over.
    pending.erase(0, start);
  }
  // What remains is a last line without a newline, or one the window cut short.
  if (!done && !pending.empty()) take(pending);
  ::close(fd);
  return found;
}

std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& cwd_in, int n) {
  if (root.empty() || cwd_in.empty() || n <= 0) return {};
  const std::string cwd = base::Clean(cwd_in);
  std::vector<rollout> files;
  for (const std::string& dir : recentDays(root, kPastDays)) {
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const base::DirEntry& entry : *entries) {
      if (entry.is_dir || !IsRollout(entry.name)) continue;
      const std::string path = base::Join(dir, entry.name);
      auto info = base::Lstat(path);
      if (!info) continue;
      files.push_back({path, info->mod_time});
    }
  }
  // Folders go by date but rows by last change, so sorting has to wait until the files of all
  // folders are in.
  std::sort(files.begin(), files.end(), [](const rollout& a, const rollout& b) { return a.mod > b.mod; });
  std::vector<harness::PastSession> out;
  for (const rollout& file : files) {
    if (out.size() >= static_cast<std::size_t>(n)) break;
    const Meta meta = cachedMeta(file.path);
    if (meta.Cwd.empty()) continue;
    const std::string dir = base::Clean(meta.Cwd);
    // With cwd /p/app this lets /p/app/web and /p/app-feature through but drops /p/apple and
    // /p/ap.
    if (dir != cwd && !base::HasPrefix(dir, cwd + "/") && !base::HasPrefix(dir, cwd + "-")) continue;
    if (meta.Subagent) continue;
    harness::PastSession row;
    // IsRollout has made sure that the file name ends in a thread ID, so it fills in when the
    // record has none.
    row.ID = meta.ID.empty() ? ThreadIDFromRollout(file.path) : meta.ID;
    row.Path = file.path;
    row.Modified = base::Time::FromSystem(file.mod);
    row.First = FirstPrompt(file.path);
    row.Branch = meta.Branch;
    row.Automated = automated(meta.Originator);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace pellora::codex
