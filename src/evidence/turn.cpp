// Reading a briefing's turn back from the end of its transcript: a window
// of 4 MiB, then one of 32 MiB when the turn's end or its opening prompt is
// further back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/strings.h"
#include "evidence/evidence.h"
#include "harness/harness.h"
#include "harnesses/harnesses.h"

namespace pellora::evidence {
namespace {

// Smallest first, as each pass reads and parses its window from scratch.
constexpr std::array<std::size_t, 2> kTurnWindows = {std::size_t{4} << 20, std::size_t{32} << 20};
// For a given time of 12:00:00, a record stamped 12:00:02 can still be the end and one at
// 12:00:02.5 cannot.
constexpr base::Duration kTurnEndSlack = base::seconds(2);

// Exactly `n` bytes from `offset`; false on a failed or short read.
bool readAt(int fd, off_t offset, std::size_t n, std::string& out) {
  // The size is set before reading, so after a false return the buffer still has n bytes, some of
  // them never read. Callers must not use it then.
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Tool results also arrive as records of type "user", so the type alone does not show that a
// person opened a turn.
bool isPrompt(const convo::Entry& e) {
  if (e.Type != "user" || !e.ToolResults.empty() || e.Meta || e.Local || e.Queued) return false;
  std::string joined;
  for (const std::string& t : e.Texts) joined += t;
  return !base::TrimSpace(joined).empty();
}

}  // namespace

tail tailEntries(const convo::Parser& parse, const std::string& path, std::size_t max) {
  tail out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  std::string bytes;
  bool read = false;
  std::size_t start = 0;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // A 10 MiB file with a max of 4 MiB starts at 6 MiB; a file no larger than max starts at 0 and
    // counts as whole.
    start = size > max ? size - max : 0;
    read = readAt(fd, static_cast<off_t>(start), size - start, bytes);
  }
  ::close(fd);
  if (!read) return out;

  std::function<bool(std::string_view)> keepLine;
  // Filters lines before the costlier parse. Without a filter for this transcript keepLine stays
  // empty and the lines go straight to parse.
  if (const auto* filter = harness::As<harness::LineFilter>(harnesses::Standard().ForTranscript(path))) {
    keepLine = [filter](std::string_view line) { return filter->MaybeConversation(line); };
  }
  std::string_view rest(bytes);
  bool first = true;
  for (;;) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A window that starts inside the file starts, as a rule, inside a line.
    const bool drop = first && start > 0;
    first = false;
    if (!drop && (!keepLine || keepLine(line))) {
      if (auto e = parse(line); e && !e->IsSidechain && (e->Type == "user" || e->Type == "assistant")) {
        out.entries.push_back(std::move(*e));
      }
    }
    // Checked after the line is handled, so a last line without a newline is still parsed.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  out.whole = start == 0;
  out.ok = true;
  return out;
}

std::optional<turn> readTurn(const convo::Parser& parse, const std::string& path, const std::string& turnID,
                             base::Time ts) {
  if (path.empty()) return std::nullopt;
  for (std::size_t window : kTurnWindows) {
    tail w = tailEntries(parse, path, window);
    if (!w.ok) return std::nullopt;
    const std::vector<convo::Entry>& es = w.entries;

    std::optional<std::size_t> end;
    // The id takes precedence: when one is given but not found, the time is not tried instead.
    if (!turnID.empty()) {
      for (std::size_t i = es.size(); i-- > 0;) {
        if (es[i].UUID == turnID) {
          end = i;
          break;
        }
      }
    } else if (!ts.IsZero()) {
      const base::Time latest = ts.Add(kTurnEndSlack);
      // Testing before the decrement lets the unsigned index reach 0 without wrapping round.
      for (std::size_t i = es.size(); i-- > 0;) {
        if (!es[i].Timestamp.IsZero() && !es[i].Timestamp.After(latest)) {
          end = i;
          break;
        }
      }
    }
    if (!end) {
      // A larger window cannot add anything once the whole file has been read.
      if (w.whole) return std::nullopt;
      continue;
    }

    std::optional<std::size_t> start;
    // Starts one past the end, so the end record itself is examined first and may be the prompt.
    for (std::size_t i = *end + 1; i-- > 0;) {
      if (isPrompt(es[i])) {
        start = i;
        break;
      }
    }
    if (!start) {
      if (!w.whole) continue;
      start = 0;
    }

    turn t;
    t.before.assign(es.begin(), es.begin() + static_cast<std::ptrdiff_t>(*start));
    t.entries.assign(es.begin() + static_cast<std::ptrdiff_t>(*start), es.begin() + static_cast<std::ptrdiff_t>(*end + 1));
    // Starts at 0 rather than at the prompt, so results of earlier turns are known too. It stops
    // at the end record, so a call answered only later is pending; for a repeated id the last
    // result wins.
    for (std::size_t i = 0; i <= *end; ++i) {
      for (const convo::ToolResult& r : es[i].ToolResults) t.results[r.ToolUseID] = r;
    }
    for (const convo::Entry& e : t.entries) {
      for (const convo::ToolUse& u : e.ToolUses) {
        if (!t.results.contains(u.ID)) t.pending.insert(u.ID);
      }
    }
    return t;
  }
  // Reached when even the 32 MiB window is cut and lacks the end or the prompt.
  return std::nullopt;
}

std::string texts(const std::vector<convo::Entry>& entries) {
  std::string out;
  for (const convo::Entry& e : entries) {
    if (e.Type != "assistant") continue;
    for (const std::string& t : e.Texts) {
      out += t;
      // Keeps the last line of one text from running into the first line of the next.
      out += '\n';
    }
  }
  return out;
}

}  // namespace pellora::evidence
