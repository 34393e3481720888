/*
 * Derives ids and directories from a transcript's path and finds the conversation's working
 * directory. The path functions work on the text alone. For the directory, CwdOfTranscript asks
 * the remembered tables first, then reads the first prompt and the history file, matches the two
 * and stores the outcome, found or not. The tables are shared by all threads under one mutex.
 */
#include "antigravity/transcript.h"

#include <fstream>
#include <mutex>
#include <unordered_map>

#include "antigravity/steps.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"

namespace pellora::antigravity {

void from_json(json::Reader& r, historyEntry& v) {
  r.Read("display", v.display);
  r.Read("timestamp", v.timestamp);
  r.Read("workspace", v.workspace);
  r.Read("conversationId", v.conversationId);
  r.Read("type", v.type);
}

namespace {

constexpr std::size_t kFirstPromptWindow = 1 << 20;
constexpr std::size_t kHistoryLineLimit = 4 << 20;
constexpr base::Duration kLooseMatch = base::seconds(120);
constexpr base::Duration kCwdMissFor = base::seconds(30);

// An id can be in both tables when one thread stores a miss after another stored a find. Readers
// must look in `known` first, so that the find stands.
struct cwdTables {
  std::mutex mu;  // cwdMu: guards both tables, never held across file reads
  std::unordered_map<std::string, std::string> known;
  std::unordered_map<std::string, base::Time> misses;
};

cwdTables& cwds() {
  static cwdTables* const tables = new cwdTables;
  return *tables;
}

// The working directory of the running agy process that hosts the
// conversation. agy's processes do not say which conversation they host,
// so nothing is found; the history is the one source.
std::string processCwd(const std::string&, const std::string&) { return ""; }

}  // namespace

std::string ConversationOfTranscript(std::string_view path) {
  const std::string cleaned = base::Clean(path);
  if (!base::HasSuffix(cleaned, kTranscriptSuffix)) return "";
  // The suffix begins with "/", so what remains ends in the whole name of the conversation
  // directory: "/d/brain/<id>" gives <id>.
  const std::string id = base::Base(cleaned.substr(0, cleaned.size() - kTranscriptSuffix.size()));
  return isUUID(id) ? id : "";
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Each step drops one name: transcript_full.jsonl, logs, .system_generated, <id>, brain. The shape
// of the path is not checked here; CwdOfTranscript makes sure of it first through
// ConversationOfTranscript.
std::string appDataOfTranscript(std::string_view path) {
  std::string dir = base::Clean(path);
  for (int i = 0; i < 5; ++i) dir = base::Dir(dir);
  return dir;
}

std::string BrainOfTranscript(std::string_view path) { return base::Join(appDataOfTranscript(path), "brain"); }

std::string transcriptOf(std::string_view brain, std::string_view id) {
  return base::Join(brain, id, ".system_generated", "logs", "transcript_full.jsonl");
}

std::string UserRequest(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return base::TrimSpace(text);
  std::string_view rest = text.substr(open + kOpen.size());
  // The closing tag is sought only after the opening one; without it the prompt runs to the end of
  // the text.
  if (const std::size_t close = rest.find(kClose); close != std::string_view::npos) rest = rest.substr(0, close);
  return base::TrimSpace(rest);
}

Prompt FirstPrompt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string window(kFirstPromptWindow, '\0');
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  // A file shorter than the window makes read stop early; gcount tells how much came, and the
  // resize cuts off the zero filling that would otherwise be parsed as a line.
  window.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view data = window;
  while (!data.empty()) {
    const std::size_t nl = data.find('\n');
    // Without a newline `nl` is npos and substr takes all that is left, so an unterminated last
    // line is tried too.
    const std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    auto e = parseStep(line, "", nullptr);
    if (e && e->Type == "user" && !e->Texts.empty()) return {e->Texts.front(), e->Timestamp};
  }
  return {};
}

history readHistory(const std::string& app_data) {
  history h;
  std::ifstream in(base::Join(app_data, "history.jsonl"), std::ios::binary);
  if (!in) return h;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kHistoryLineLimit) break;  // what was read so far stands
    auto record = json::Decode<historyEntry>(line);
    // A record without a workspace is skipped before it is stored, so it cannot wipe out one found
    // on an earlier line.
    if (!record || record->workspace.empty()) continue;
    if (!record->conversationId.empty()) {
      h.byConversation[record->conversationId] = record->workspace;
    } else {
      h.loose.push_back(std::move(*record));
    }
  }
  return h;
}

std::string history::workspace(const std::string& conversation, const std::string& first_prompt,
                               base::Time first_at) const {
  if (auto it = byConversation.find(conversation); it != byConversation.end()) return it->second;
  // Both are needed for a loose match: an empty prompt would match any blank display, and without
  // a time there is nothing to measure from.
  if (first_prompt.empty() || first_at.IsZero()) return "";
  for (const historyEntry& e : loose) {
    // Only the display is trimmed here; blanks at the ends of first_prompt would prevent a match.
    if (base::TrimSpace(e.display) != first_prompt) continue;
    base::Duration apart = base::Time::UnixMilli(e.timestamp).Sub(first_at);
    // The record may be earlier or later than the prompt, so the distance is made positive.
    // Exactly 120 s still matches, 121 s does not.
    if (apart < base::Duration(0)) apart = -apart;
    if (apart <= kLooseMatch) return e.workspace;
  }
  return "";
}

std::optional<std::string> knownCwd(const std::string& conversation) {
  cwdTables& t = cwds();
  std::lock_guard lock(t.mu);
  if (auto it = t.known.find(conversation); it != t.known.end()) return it->second;
  return std::nullopt;
}

void rememberCwd(const std::string& conversation, const std::string& dir, base::Time now) {
  cwdTables& t = cwds();
  std::lock_guard lock(t.mu);
  if (dir.empty()) {
    t.misses[conversation] = now;
    return;
  }
  t.misses.erase(conversation);
  t.known[conversation] = dir;
}

std::string CwdOfTranscript(const std::string& path, base::Time now) {
  const std::string id = ConversationOfTranscript(path);
  if (id.empty()) return "";
  {
    // The lock must end with this block: the file reads below can be slow, and rememberCwd takes
    // the same mutex, which is not recursive. Two threads may thus look up one id at once, each
    // storing its own result.
    cwdTables& t = cwds();
    std::lock_guard lock(t.mu);
    if (auto it = t.known.find(id); it != t.known.end()) return it->second;
    // After a miss at second 0, a call at second 29 returns empty at once and one at second 30
    // reads the files again.
    if (auto it = t.misses.find(id); it != t.misses.end() && now.Sub(it->second) < kCwdMissFor) return "";
  }
  const std::string app_data = appDataOfTranscript(path);
  const Prompt first = FirstPrompt(path);
  std::string dir = readHistory(app_data).workspace(id, first.text, first.at);
  if (dir.empty()) dir = processCwd(app_data, id);
  rememberCwd(id, dir, now);
  return dir;
}

std::string CwdOfTranscript(const std::string& path) { return CwdOfTranscript(path, base::Time::Now()); }

}  // namespace pellora::antigravity
