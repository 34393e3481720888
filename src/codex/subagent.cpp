/*
 * Finds the rollouts that may belong to a parent's subagents, follows each one as it grows, and
 * reports those with a turn under way. Running drives this: it takes candidates by folder and
 * name, checks each file's meta against the parent's id, and has that file's reader take in new
 * bytes when size or modification time has changed. The reader cuts the bytes into lines and gives
 * each an ordinal, and apply folds them into a tail that lasts from one read to the next. The
 * readers and tails live in files_, keyed by path and used under the watch's lock.
 */
#include "codex/subagent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "codex/fields.h"
#include "codex/parse.h"
#include "json/parse.h"

namespace pellora::codex {
namespace {

// The prefix is 8 + 19 characters, as in "rollout-2026-03-01T10-00-05". Its fields have fixed
// widths and run from year to second, so comparing prefixes as text compares start times.
constexpr std::size_t kStampPrefix = 27;  // "rollout-" and the start stamp
constexpr std::size_t kReadBuffer = 256 << 10;
// The parent's own folder counts towards this.
constexpr int kMaxDayDirs = 7;
constexpr auto kSilentFor = std::chrono::minutes(30);

// Passing this check is what lets subagentDirs call std::stoi, which throws on text without
// digits.
bool twoOrFourDigits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string dayDir(const std::string& root, std::chrono::year_month_day d) {
  return base::Sprintf("%s/%04d/%02d/%02d", root, static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

bool isDir(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->is_dir;
}

}  // namespace

std::string firstLine(std::string_view text) { return harness::FirstLine(text); }

std::string describeToolUse(const convo::ToolUse& use) {
  // The order is the preference: a call with both a description and a command shows the
  // description. Blank values are passed over, and with none left the bare name is returned.
  for (std::string_view key : {"description", "file_path", "pattern", "command", "prompt", "url", "query"}) {
    const std::string line = firstLine(use.StringInput(key));
    if (!line.empty()) return use.Name + ": " + line;
  }
  return use.Name;
}

std::optional<std::int64_t> lineOrdinal(std::string_view line) {
  constexpr std::string_view kKey = "\"ordinal\":";
  // Looking at the first 160 bytes as text spares a JSON parse for lines that carry the key early.
  const std::string_view head = line.substr(0, std::min<std::size_t>(line.size(), 160));
  if (const std::size_t at = head.find(kKey); at != std::string_view::npos) {
    std::size_t i = at + kKey.size();
    std::int64_t value = 0;
    bool digits = false;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      const int d = head[i] - '0';
      // Tests before multiplying, so value never overflows. At 922337203685477580 a next digit of
      // 7 passes and gives INT64_MAX, while 8 lowers the limit to 922337203685477579 and is
      // refused.
      if (value > (INT64_MAX - d) / 10) return std::nullopt;
      value = value * 10 + d;
      digits = true;
    }
    // A space or a minus sign after the colon ends up here, as no digit was read.
    if (!digits) return std::nullopt;
    return value;
  }
  // Only a line with the key further in, say behind 200 bytes of padding, pays for a full parse.
  if (line.find(kKey) == std::string_view::npos) return std::nullopt;
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  Fields f(*doc);
  auto ordinal = f.Int("ordinal");
  if (!f.ok()) return std::nullopt;
  return ordinal;
}

bool isCallRecord(std::string_view line) {
  if (line.find("\"function_call\"") == std::string_view::npos &&
      line.find("\"custom_tool_call\"") == std::string_view::npos &&
      line.find("\"local_shell_call\"") == std::string_view::npos) {
    return false;
  }
  if (line.substr(0, std::min<std::size_t>(line.size(), 200)).find("\"type\":\"response_item\"") !=
      std::string_view::npos) {
    return true;
  }
  // Another cheap text test, so that only lines which could still qualify are parsed.
  if (line.find("\"response_item\"") == std::string_view::npos) return false;
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return false;
  Fields f(*doc);
  const std::string type = f.Str("type");
  // The value is dropped; the call matters only through f.ok() below.
  f.Str("timestamp");
  return f.ok() && type == "response_item";
}

std::string SubagentDescription(const Meta& meta, std::string_view prompt) {
  if (!meta.AgentPath.empty()) {
    // "/root/fix_the-bug" is cut to "fix_the-bug" and shown as "Fix the bug".
    const std::size_t slash = meta.AgentPath.rfind('/');
    std::string name = humanTaskName(slash == std::string::npos ? meta.AgentPath : meta.AgentPath.substr(slash + 1));
    if (!name.empty()) return name;
  }
  if (std::string line = firstLine(prompt); !line.empty()) return line;
  if (!meta.AgentNickname.empty()) return meta.AgentNickname;
  return meta.AgentRole;
}

std::optional<std::string> SubagentOf(const std::string& path) {
  if (!IsRollout(path)) return std::nullopt;
  const Meta meta = cachedMeta(path);
  if (!meta.Subagent) return std::nullopt;
  if (!meta.ParentID.empty()) return meta.ParentID;
  // A root equal to the thread's own id says nothing about a parent, so the result is then an
  // empty string, which callers must tell apart from nullopt.
  if (meta.RootID != meta.ID) return meta.RootID;
  return std::string();
}

std::vector<std::string> subagentDirs(const std::string& day_dir, base::Time now) {
  using namespace std::chrono;
  const std::string month_dir = base::Dir(day_dir);
  const std::string year_dir = base::Dir(month_dir);
  const std::string root = base::Dir(year_dir);
  const std::string y = base::Base(year_dir), m = base::Base(month_dir), d = base::Base(day_dir);
  // The parent's folder comes first and is not checked for existence; it is also the whole answer
  // when the path has no valid date.
  std::vector<std::string> out{day_dir};
  if (!twoOrFourDigits(y, 4) || !twoOrFourDigits(m, 2) || !twoOrFourDigits(d, 2)) return out;
  const year_month_day start{year{std::stoi(y)}, month{static_cast<unsigned>(std::stoi(m))},
                             day{static_cast<unsigned>(std::stoi(d))}};
  // Digits alone do not make a date: 2026/02/30 stops here.
  if (!start.ok()) return out;
  const year_month_day today{year{now.Year()}, month{static_cast<unsigned>(now.Month())},
                             day{static_cast<unsigned>(now.Day())}};
  // Counting in sys_days carries over month ends, so 2026/02/28 is followed by 2026/03/01. Missing
  // folders are not added and so do not use up the limit.
  for (sys_days next = sys_days{start} + days{1}; next <= sys_days{today} && out.size() < kMaxDayDirs;
       next += days{1}) {
    const std::string dir = dayDir(root, year_month_day{next});
    if (isDir(dir)) out.push_back(dir);
  }
  return out;
}

std::vector<std::string> subagentCandidates(const std::string& parent_path, base::Time now) {
  std::vector<std::string> out;
  const std::string parent_name = base::Base(parent_path);
  if (parent_name.size() < kStampPrefix) return out;
  const std::string_view parent_start = std::string_view(parent_name).substr(0, kStampPrefix);
  for (const std::string& dir : subagentDirs(base::Dir(parent_path), now)) {
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const base::DirEntry& entry : *entries) {
      const std::string& name = entry.name;
      // Only a strictly earlier stamp is skipped; a file started in the same second as the parent
      // stays a candidate.
      if (entry.is_dir || name == parent_name || name.size() < kStampPrefix ||
          std::string_view(name).substr(0, kStampPrefix) < parent_start || !base::HasSuffix(name, ".jsonl")) {
        continue;
      }
      if (IsRollout(name)) out.push_back(base::Join(dir, name));
    }
  }
  return out;
}

base::Result<SubagentTail> subagentReader::read(const std::string& path, const Meta& meta) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", path, err));
  }
  const std::int64_t size = st.st_size;
  // A file shorter than what was already consumed has been rewritten. The fresh reader starts at
  // byte 0 with no tail, no record count and no parsers.
  if (offset_ > size) *this = subagentReader();
  if (!parse_) parse_ = ParserFor(path);
  std::string pending;
  std::string buf(kReadBuffer, '\0');
  std::int64_t pos = offset_;
  // pos counts bytes fetched, offset_ only bytes of complete lines. Size was taken once, so
  // anything appended meanwhile waits for the next read.
  while (pos < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kReadBuffer, size - pos));
    const ssize_t n = ::pread(fd, buf.data(), want, pos);
    if (n <= 0) break;
    pos += n;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(pending.data() + start, nl - start);
      // The 1 is the newline. An unfinished last line never enters offset_ and is fetched again
      // next time.
      offset_ += static_cast<std::int64_t>(line.size() + 1);
      // Lines without an ordinal are numbered by position, the file's first line being 0.
      const std::int64_t ordinal = lineOrdinal(line).value_or(records_);
      ++records_;
      apply(line, ordinal, meta);
    }
    // Keeps the start of a line that spans two buffers. It must follow the loop, whose views point
    // into pending.
    pending.erase(0, start);
  }
  ::close(fd);
  return tail_;
}

void subagentReader::apply(std::string_view line, std::int64_t ordinal, const Meta& meta) {
  const auto entry = parse_(line);
  // With HistoryStart 5, ordinals up to 4 are inherited and 5 is the subagent's own. With -1
  // nothing counts as inherited.
  const bool before = meta.HistoryStart >= 0 && ordinal < meta.HistoryStart;
  if (entry) {
    const convo::Entry& e = *entry;
    if (e.Type == "activity") {
      if (!before) {
        tail_.Working = true;
        tail_.Activity.clear();
      }
    } else if (e.Type == "system" && e.Subtype == "turn_duration") {
      if (!before) tail_.Working = false;
    } else if (before) {
      return;
    } else if (e.Type == "user") {
      // Only the first prompt is kept. A fork without a recorded history start gives no way to
      // tell a copied prompt from its own, so its prompt stays empty.
      if (tail_.Prompt.empty() && (meta.HistoryStart >= 0 || meta.ForkedFrom.empty())) {
        tail_.Prompt = base::TrimSpace(base::Join(e.Texts, "\n"));
      }
    } else if (e.Type == "assistant") {
      for (const std::string& text : e.Texts) {
        if (std::string line_text = firstLine(text); !line_text.empty()) {
          tail_.Activity = std::move(line_text);
          tail_.Answer = base::TrimSpace(text);
        }
      }
      // Runs after the texts, so in an entry with both the last tool call is what shows.
      for (const convo::ToolUse& use : e.ToolUses) tail_.Activity = describeToolUse(use);
    }
    return;
  }
  // Reached only by lines that parse_ made no entry of. In paginated files, tool calls among them
  // still update the activity, through a second parser in legacy mode.
  if (meta.HistoryMode != kPaginated || before || !isCallRecord(line)) return;
  if (!calls_) {
    // The lambda shares ownership of the parser, which therefore outlives this call and serves
    // later lines too.
    auto own = std::make_shared<parser>(kLegacy);
    calls_ = [own](std::string_view l) { return own->parse(l); };
  }
  if (auto call = calls_(line)) {
    for (const convo::ToolUse& use : call->ToolUses) tail_.Activity = describeToolUse(use);
  }
}

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string& parent_transcript, base::Time now) {
  if (parent_transcript.empty() || !IsRollout(parent_transcript)) return {};
  const std::string parent_id = ThreadIDFromRollout(parent_transcript);
  std::vector<protocol::Subagent> rows;
  std::lock_guard lock(mu_);
  for (const std::string& path : subagentCandidates(parent_transcript, now)) {
    auto info = base::Stat(path);
    if (!info) continue;
    // Exactly 30 minutes is already too long. Erasing the entry means a file that is written to
    // again is read from its first line.
    if (now.Sub(base::Time::FromSystem(info->mod_time)) >= kSilentFor) {
      files_.erase(path);
      continue;
    }
    auto it = files_.find(path);
    const Meta meta = it != files_.end() ? it->second.meta : cachedMeta(path);
    // Either link is enough, so a subagent that names another direct parent is listed when its
    // root is this thread. The test runs on every call because files_ is shared by all parents
    // asked about.
    const bool belongs = !meta.ID.empty() && meta.Subagent && meta.ID != parent_id &&
                         (meta.ParentID == parent_id || meta.RootID == parent_id);
    if (!belongs) continue;
    if (it == files_.end()) {
      it = files_.emplace(path, subagentFile{}).first;
      it->second.meta = meta;
    }
    subagentFile& file = it->second;
    if (file.size != info->size || file.modified != info->mod_time) {
      auto tail = file.reader.read(path, file.meta);
      // Size and time are left as they were, so the next call tries again.
      if (!tail) continue;
      file.tail = std::move(*tail);
      // These values were taken before the read, so a later append shows up as a difference on the
      // next call.
      file.size = info->size;
      file.modified = info->mod_time;
    }
    if (file.tail.Working) {
      rows.push_back({file.meta.ID, SubagentDescription(file.meta, file.tail.Prompt), file.meta.Timestamp,
                      file.tail.Activity});
    }
  }
  // std::sort is not stable, so rows with equal start times may come in either order.
  std::sort(rows.begin(), rows.end(),
            [](const protocol::Subagent& a, const protocol::Subagent& b) { return a.started < b.started; });
  return rows;
}

}  // namespace pellora::codex
