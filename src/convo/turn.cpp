#include "convo/turn.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "convo/digest.h"
#include "convo/file.h"

namespace pellora::convo {
namespace {

// How far the window may grow past the budget over lines the parser drops.
constexpr std::int64_t kMaxDroppedBytes = 64ll << 20;

std::string joined(const std::vector<std::string>& texts) { return base::TrimSpace(base::Join(texts, "\n")); }

bool isPrompt(const Entry& e) { return e.Type == "user" && e.ToolResults.empty() && !joined(e.Texts).empty(); }

// The entries the turn readers look at: the kept lines of the window that
// are neither a subagent's nor "system" records.
std::vector<Entry> readEntries(const Parser& parse, const std::string& path, std::int64_t maxBytes,
                               bool stopAtPrompt) {
  auto file = File::Open(path);
  if (!file) return {};
  auto size = file->Size();
  if (!size) return {};
  const std::int64_t budget = std::max<std::int64_t>(maxBytes, 0);
  // The widest window: the budget plus what dropped lines may add, within the file.
  const std::int64_t cap = budget >= *size ? budget : budget + std::min(kMaxDroppedBytes, *size - budget);

  std::int64_t window = budget;
  while (true) {
    const std::int64_t start = *size > window ? *size - window : 0;
    auto data = file->ReadAt(start, static_cast<std::size_t>(*size - start));
    if (!data || static_cast<std::int64_t>(data->size()) != *size - start) return {};

    struct Line {
      std::int64_t offset;
      std::int64_t bytes;  // with its line feed
      std::optional<Entry> entry;
    };
    std::vector<Line> lines;
    std::string_view rest = *data;
    std::int64_t offset = start;
    bool first = true;
    while (true) {
      const std::size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      const std::int64_t bytes = static_cast<std::int64_t>(piece.size()) + (nl == std::string_view::npos ? 0 : 1);
      // A window that starts past the file's beginning starts inside a line
      // (or, by chance, at one): its first piece is not read.
      if (!(first && start > 0)) lines.push_back({offset, bytes, parse(piece)});
      first = false;
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
      offset += bytes;
    }

    // Walk back from the end. Lines the parser dropped cost no budget (up to
    // kMaxDroppedBytes of them); a kept line is in when it starts after the
    // budget's start, moved back by the dropped bytes after it.
    std::int64_t dropped = 0;
    std::size_t firstIn = lines.size();
    bool promptIn = false;
    for (std::size_t i = lines.size(); i-- > 0;) {
      const auto& e = lines[i].entry;
      if (!e && dropped + lines[i].bytes <= kMaxDroppedBytes) {
        dropped += lines[i].bytes;
        firstIn = i;
        continue;
      }
      const std::int64_t from = *size - budget - dropped;
      if (from > 0 && lines[i].offset <= from) break;
      firstIn = i;
      if (e && stopAtPrompt && !e->IsSidechain && e->Type != "system" && isPrompt(*e)) {
        promptIn = true;
        break;
      }
    }
    // Every line read is in: when some were dropped, the lines before the
    // window may be in too. A window without dropped lines is exactly the
    // budget, as its first line was cut.
    const bool wantsMore = start > 0 && !promptIn && firstIn == 0 && dropped > 0 && window < cap;
    if (wantsMore) {
      const std::int64_t grown = window > cap / 4 ? cap : window * 4;
      window = std::min(cap, std::max(grown, budget + dropped));
      continue;
    }
    std::vector<Entry> out;
    for (std::size_t i = firstIn; i < lines.size(); ++i) {
      auto& e = lines[i].entry;
      if (!e || e->IsSidechain || e->Type == "system") continue;
      out.push_back(std::move(*e));
    }
    return out;
  }
}

std::string describeCall(const ToolUse& u) {
  for (std::string_view key : {"command", "file_path", "path", "pattern", "query", "description"}) {
    const std::string value = u.StringInput(key);
    if (!base::TrimSpace(value).empty()) return u.Name + ": " + clipLine(value, 160);
  }
  return u.Name;
}

std::string subagentResult(const std::string& label, const ToolResult& r) {
  const std::string content = base::TrimSpace(r.Content);
  if (content.empty()) return "";
  return label + (r.IsError ? " failed: " : " reported: ") + clipLine(content, 300);
}

TurnRead assemble(const std::vector<Entry>& entries, std::ptrdiff_t end, bool strict) {
  if (end < 0 || end >= static_cast<std::ptrdiff_t>(entries.size())) return {};
  std::ptrdiff_t start = -1;
  for (std::ptrdiff_t i = end; i >= 0; --i) {
    if (isPrompt(entries[i])) {
      start = i;
      break;
    }
  }
  if (start < 0) {
    if (strict) return {};
    start = 0;
  }
  TurnRead read;
  Turn& turn = read.turn;
  turn.Ask = joined(entries[start].Texts);
  std::map<std::string, std::string> subagentCalls;
  for (std::ptrdiff_t i = start; i <= end; ++i) {
    const Entry& e = entries[i];
    if (e.Type == "assistant") {
      if (std::string text = joined(e.Texts); !text.empty()) turn.Answer = std::move(text);
      for (const ToolUse& u : e.ToolUses) {
        turn.Did.push_back(describeCall(u));
        if (u.Name == "Agent" || u.Name == "Task") subagentCalls[u.ID] = u.Name;
      }
    }
    if (e.Type != "assistant" && e.Type != "user") continue;
    for (const ToolResult& r : e.ToolResults) {
      if (r.IsError) turn.Failed = true;
      if (!r.Subagent) continue;
      const auto it = subagentCalls.find(r.ToolUseID);
      std::string line = subagentResult(it == subagentCalls.end() ? "Agent" : it->second, r);
      if (!line.empty()) turn.Did.push_back(std::move(line));
    }
  }
  read.found = !turn.Answer.empty() || !turn.Did.empty();
  if (!read.found) read.turn = {};
  return read;
}

}  // namespace

std::string clipLine(std::string_view s, std::size_t max) { return collapseClipped(s, max, max); }

TurnRead ReadTurn(const Parser& parse, const std::string& path, std::int64_t maxBytes) {
  const std::vector<Entry> entries = readEntries(parse, path, maxBytes, true);
  return assemble(entries, static_cast<std::ptrdiff_t>(entries.size()) - 1, false);
}

TurnRead ReadTurnAt(const Parser& parse, const std::string& path, const std::string& uuid, std::int64_t maxBytes) {
  if (uuid.empty()) return {};
  const std::vector<Entry> entries = readEntries(parse, path, maxBytes, false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].UUID == uuid) return assemble(entries, static_cast<std::ptrdiff_t>(i), true);
  }
  return {};
}

std::string ReadEntryText(const Parser& parse, const std::string& path, const std::string& uuid,
                          std::int64_t maxBytes) {
  if (uuid.empty()) return "";
  std::vector<std::string> texts;
  for (const Entry& e : readEntries(parse, path, maxBytes, false)) {
    if (e.UUID != uuid || e.Type != "assistant") continue;
    for (const std::string& text : e.Texts) {
      std::string trimmed = base::TrimSpace(text);
      if (!trimmed.empty()) texts.push_back(std::move(trimmed));
    }
  }
  return base::Join(texts, "\n\n");
}

}  // namespace pellora::convo
