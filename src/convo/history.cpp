#include "convo/history.h"

#include <algorithm>

#include "base/strings.h"
#include "convo/feed.h"
#include "convo/file.h"

namespace pellora::convo {
namespace {

constexpr std::int64_t kFirstWindow = 1 << 20;
constexpr std::int64_t kMaxWindow = 64 << 20;
constexpr std::size_t kEnoughRecords = 3000;
constexpr std::size_t kReadBuffer = 256 << 10;

bool userTextStarting(const protocol::FeedEntry& f, std::string_view prefix) {
  return f.kind == "user_text" && base::HasPrefix(base::TrimSpace(f.body), prefix);
}

bool isInterruption(const protocol::FeedEntry& f) { return userTextStarting(f, "[Request interrupted"); }
bool isImageNote(const protocol::FeedEntry& f) { return userTextStarting(f, "[Image: original"); }

// The feed records of the lines in [start, end), converted with a tracker
// of their own; a first line cut by `start` is skipped.
base::Result<std::vector<protocol::FeedEntry>> convertRange(const Parser& parse, const File& file,
                                                            std::int64_t start, std::int64_t end) {
  bool skipFirst = false;
  if (start > 0) {
    auto before = file.ReadAt(start - 1, 1);
    if (!before) return base::Fail(before.error());
    skipFirst = before->size() != 1 || (*before)[0] != '\n';
  }
  FeedTracker tracker;
  std::vector<protocol::FeedEntry> records;
  auto take = [&](std::string_view line) {
    if (skipFirst) {
      skipFirst = false;
      return;
    }
    if (auto e = parse(line)) {
      for (auto& f : tracker.Convert(*e)) records.push_back(std::move(f));
    }
  };
  std::string carry;  // the start of a line whose end is not read yet
  for (std::int64_t pos = start; pos < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kReadBuffer, end - pos));
    auto chunk = file.ReadAt(pos, n);
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) break;  // the file shrank
    pos += static_cast<std::int64_t>(chunk->size());
    std::string_view rest = *chunk;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest = rest.substr(nl + 1)) {
      if (carry.empty()) {
        take(rest.substr(0, nl));
      } else {
        carry.append(rest.substr(0, nl));
        take(carry);
        carry.clear();
      }
    }
    carry.append(rest);
  }
  if (!carry.empty()) take(carry);
  return records;
}

}  // namespace

bool IsPrompt(const protocol::FeedEntry& f) {
  return f.kind == "user_text" && !f.queued && !isInterruption(f) && !isImageNote(f);
}

int CountPrompts(const std::vector<protocol::FeedEntry>& records) {
  return static_cast<int>(std::count_if(records.begin(), records.end(), IsPrompt));
}

base::Result<std::vector<protocol::FeedEntry>> ReadSessionHistory(const Parser& parse, const std::string& path,
                                                                  int prompts, const std::set<std::string>& turns) {
  auto file = File::Open(path);
  if (!file) return base::Fail(file.error());
  auto size = file->Size();
  if (!size) return base::Fail(size.error());
  std::vector<protocol::FeedEntry> records;
  for (std::int64_t window = kFirstWindow;; window *= 4) {
    window = std::min(window, kMaxWindow);
    const std::int64_t start = *size > window ? *size - window : 0;
    auto got = convertRange(parse, *file, start, *size);
    if (!got) return base::Fail(got.error());
    records = std::move(*got);
    const bool enough = start == 0 || window == kMaxWindow || CountPrompts(records) >= prompts;
    if (enough || records.size() >= kEnoughRecords) break;
  }
  markFinals(records, turns);
  return records;
}

// First pass: the last "assistant_text" before each prompt is final; an
// interruption leaves its turn without one, and the last turn gets none.
// Second pass, for each listed turn id: the last "assistant_text" from that
// record up to the next prompt is final and the others of that stretch not.
void markFinals(std::vector<protocol::FeedEntry>& records, const std::set<std::string>& turns) {
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const protocol::FeedEntry& f = records[i];
    if (f.kind == "assistant_text") {
      last = static_cast<std::ptrdiff_t>(i);
    } else if (IsPrompt(f)) {
      if (last >= 0) records[last].final = true;
      last = -1;
    } else if (isInterruption(f)) {
      last = -1;
    }
  }
  if (turns.empty()) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind != "assistant_text" || !turns.contains(records[i].id)) continue;
    std::size_t end = i;
    std::vector<std::size_t> stretch;
    for (std::size_t j = i; j < records.size() && !IsPrompt(records[j]); ++j) {
      if (records[j].kind == "assistant_text") {
        stretch.push_back(j);
        end = j;
      }
    }
    for (std::size_t j : stretch) records[j].final = j == end;
  }
}

}  // namespace pellora::convo
