/*
 * Finds the earlier sessions of a directory in two stages. First candidates picks transcripts by
 * folder name, size and age without opening them; then sessionHead reads the start of each one for
 * its title, first prompt, branch, entrypoint and working directory. PastSessions uses both, since
 * folder names are ambiguous and only the records tell where a session ran. transcriptsFor stops
 * after the first stage, so it can also return transcripts of similarly named siblings.
 */
#include "claude/past.h"

#include <algorithm>
#include <chrono>
#include <re2/re2.h>

#include "base/files.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "claude/jsonscan.h"
#include "claude/transcript.h"
#include "convo/file.h"

namespace pellora::claude {
namespace {

namespace js = jsonscan;

constexpr std::int64_t kMinTranscript = 2000;
// 614400 bytes of lines that count, as sessionHead tallies them; the total read can be far larger.
constexpr std::int64_t kHeadBudget = 600 << 10;
constexpr std::size_t kHeadChunk = 64 << 10;
// How far the head may reach past its budget over lines that hold no
// record (Claude Code writes ~60 KB request snapshots into transcripts).
constexpr std::int64_t kHeadMaxDropped = 64ll << 20;

struct candidate {
  std::string path;
  std::chrono::system_clock::time_point modified;
};

// A root that cannot be read gives an empty list, and an unreadable folder is passed over, so a
// missing projects folder is not an error.
std::vector<candidate> candidates(const std::string& root, const std::string& directory) {
  std::vector<candidate> out;
  const std::string encoded = EncodeProjectDir(directory);
  auto folders = base::ReadDir(root);
  if (!folders) return out;
  for (const base::DirEntry& folder : *folders) {
    if (!folder.is_dir) continue;
    // The added dash admits subdirectories: for /Users/ana/app it takes -Users-ana-app-web but not
    // -Users-ana-apple. A sibling app.x is also encoded as -Users-ana-app-x and gets through.
    if (folder.name != encoded && !base::HasPrefix(folder.name, encoded + "-")) continue;
    const std::string dir = base::Join(root, folder.name);
    auto files = base::ReadDir(dir);
    if (!files) continue;
    for (const base::DirEntry& file : *files) {
      if (file.is_dir || !base::HasSuffix(file.name, ".jsonl")) continue;
      const std::string path = base::Join(dir, file.name);
      auto info = base::Stat(path);
      if (!info || info->is_dir || info->size < kMinTranscript) continue;
      out.push_back({path, info->mod_time});
    }
  }
  // Callers cut the list at their limit from the front, so the newest must come first. Files with
  // equal times come in no fixed order.
  std::sort(out.begin(), out.end(), [](const candidate& a, const candidate& b) { return a.modified > b.modified; });
  return out;
}

bool under(const std::string& cwd, const std::string& directory) {
  const std::string c = base::Clean(cwd);
  const std::string d = base::Clean(directory);
  if (c == d) return true;
  // The slash keeps /a/apple from counting as below /a/app. The root already ends in one, and
  // adding another would match nothing.
  return base::HasPrefix(c, d == "/" ? d : d + "/");
}

// The head members a line may carry: false when it is not an object with
// them as strings.
bool headMembers(std::string_view line, std::string& type, std::string& entrypoint, std::string& title) {
  // Members does not check grammar, so the line must pass Valid before it is walked.
  if (!js::Valid(line) || js::Kind(js::TrimSpace(line)) != '{') return false;
  js::Members m(line);
  auto str = [](std::string_view raw, std::string& out) {
    out.clear();
    // A null counts as an absent string; a value of another type makes the whole line fail.
    if (raw.empty() || raw == "null") return true;
    return js::Kind(raw) == '"' && js::DecodeString(raw, out);
  };
  while (m.Next()) {
    bool ok = true;
    if (m.KeyIs("type")) ok = str(m.Value(), type);
    else if (m.KeyIs("entrypoint")) ok = str(m.Value(), entrypoint);
    else if (m.KeyIs("aiTitle")) ok = str(m.Value(), title);
    if (!ok) return false;
  }
  return m.Ok();
}

}  // namespace

std::string EncodeProjectDir(std::string_view directory) {
  std::string out;
  for (std::size_t i = 0; i < directory.size();) {
    const char c = directory[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    out += '-';
    const auto r = base::DecodeRune(directory.substr(i));
    // Advances by at least one byte, so the loop ends whatever size the decoder reports.
    i += std::max<std::size_t>(1, r.size);
  }
  return out;
}

std::string cleanAsk(std::string_view text) {
  // Trimmed first, so that leading white space cannot hide the prefixes tested next.
  std::string s = base::TrimSpace(text);
  if (base::HasPrefix(s, "<command-") || base::HasPrefix(s, "<local-command") || base::HasPrefix(s, "<system-reminder>")) {
    return "";
  }
  // A tag becomes a space, not nothing, so words on either side of it stay apart; CollapseSpace
  // then removes the surplus.
  re2::RE2::GlobalReplace(&s, TagPattern(), " ");
  return base::CollapseSpace(s);
}

// Returns whatever was found when the file cannot be opened, a read fails, the budget is spent or
// all that is looked for is known. Empty fields therefore mean not found.
sessionHeadInfo sessionHead(const std::string& path) {
  sessionHeadInfo head;
  auto file = convo::File::Open(path);
  if (!file) return head;
  bool prompted = false;
  std::int64_t counted = 0;  // bytes of lines that hold a record
  std::int64_t dropped = 0;  // bytes of lines that hold none
  std::int64_t at = 0;
  std::string carry;
  // first is tracked by prompted; branch is not required, as a prompt may carry none.
  auto done = [&] { return prompted && !head.title.empty() && !head.entrypoint.empty() && !head.cwd.empty(); };
  // One line, whole or the last piece; false ends the reading.
  auto examine = [&](std::string_view line) {
    std::string type, entrypoint, title;
    bool record = false;
    if (headMembers(line, type, entrypoint, title)) {
      if (type == "ai-title") {
        // Every title line counts as a record, though only the first title that is not empty is
        // kept.
        record = true;
        if (head.title.empty()) head.title = title;
      } else if (type == "user" && !entrypoint.empty() && head.entrypoint.empty()) {
        head.entrypoint = entrypoint;
      }
    }
    if (auto e = ParseLine(line)) {
      record = true;
      if (head.cwd.empty()) head.cwd = e->Cwd;
      // Takes only what a person typed in the main conversation. Tool results also arrive under
      // the type user, hence the last condition.
      if (!prompted && e->Type == "user" && !e->IsSidechain && !e->Meta && !e->Local && e->ToolResults.empty()) {
        std::string ask = cleanAsk(base::Join(e->Texts, " "));
        // A slash command cleans to an empty text and leaves prompted false, so the search goes on
        // to the next prompt, and the branch comes from that one.
        if (!ask.empty()) {
          head.first = std::move(ask);
          head.branch = e->GitBranch;
          prompted = true;
        }
      }
    }
    // The added 1 is the newline, which line does not include.
    const auto bytes = static_cast<std::int64_t>(line.size()) + 1;
    // Once 64 MiB of lines without a record have been passed, further ones count against the
    // budget too, so the reading stays bounded in any file.
    if (!record && dropped + bytes <= kHeadMaxDropped) {
      dropped += bytes;
    } else {
      counted += bytes;
    }
    return !done() && counted < kHeadBudget;
  };
  while (true) {
    auto chunk = file->ReadAt(at, kHeadChunk);
    if (!chunk) return head;
    // A short read marks the end of the file. If the size is an exact multiple of 65536, one more
    // read returns an empty chunk and ends the loop.
    const bool end = chunk->size() < kHeadChunk;
    at += static_cast<std::int64_t>(chunk->size());
    carry += *chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line = std::string_view(carry).substr(start, nl - start);
      if (!line.empty() && !examine(line)) return head;
    }
    // Keeps only the unfinished last line for the next chunk. It must follow the loop, whose line
    // views point into carry.
    carry.erase(0, start);
    if (end) {
      // The last line may lack a newline.
      if (!carry.empty()) examine(carry);
      return head;
    }
  }
}

std::vector<std::string> transcriptsFor(const std::string& root, const std::string& directory, int limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  for (auto& c : candidates(root, directory)) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(c.path));
  }
  return out;
}

std::vector<harness::PastSession> PastSessions(const std::string& root, const std::string& directory, int limit) {
  std::vector<harness::PastSession> out;
  if (limit <= 0) return out;
  const std::string encoded = EncodeProjectDir(directory);
  for (const candidate& c : candidates(root, directory)) {
    // Tested before the head is read, so no file is opened beyond the limit. Transcripts rejected
    // below take no place in the result.
    if (static_cast<int>(out.size()) >= limit) break;
    sessionHeadInfo head = sessionHead(c.path);
    // The folder name is lossy: keep a transcript only when its records
    // place it in the directory or below it; one naming no directory only
    // when it lies in the directory's own folder.
    if (head.cwd.empty() ? base::Base(base::Dir(c.path)) != encoded : !under(head.cwd, directory)) continue;
    harness::PastSession s;
    s.ID = base::TrimSuffix(base::Base(c.path), ".jsonl");
    s.Path = c.path;
    // If the file has vanished since it was listed, Modified keeps its default value and the
    // session is still returned.
    if (auto info = base::Stat(c.path)) s.Modified = base::Time::FromSystem(info->mod_time);
    s.Title = std::move(head.title);
    s.First = std::move(head.first);
    s.Branch = std::move(head.branch);
    s.Automated = base::HasPrefix(head.entrypoint, "sdk");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellora::claude
