/*
 * Turns single lines of a session transcript into convo::Entry values, or into nothing when a line
 * is of no interest or malformed. ParseLine first collects raw views of the members it knows,
 * rejects other record types before the costly validity check, then decodes the members by type
 * and builds an entry with just the members its record kind needs. The views point into the
 * caller's line, so they hold only during the call, while the entry's strings are decoded copies.
 * ContinuedInAt runs the same parser over the end of a file, and the patterns at the end are
 * compiled once and shared.
 */
#include "claude/transcript.h"

#include <array>
#include <memory>
#include <re2/re2.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "claude/jsonscan.h"
#include "convo/file.h"
#include "json/parse.h"

namespace pellora::claude {
namespace {

namespace js = jsonscan;

// Matched as prefixes by isLocalCommandText, so the order does not matter, but the array size has
// to grow with a new tag.
constexpr std::array<std::string_view, 8> kLocalCommandTags = {
    "<command-name>",  "<command-message>", "<local-command-stdout>", "<local-command-stderr>",
    "<local-command-caveat>", "<bash-input>", "<bash-stdout>", "<bash-stderr>",
};

// The top-level members the parser models, by their names folded to lower
// case (Go's decoder matches member names ignoring ASCII case).
enum Member {
  // The order must match kMemberNames, because the value indexes both that table and ParseLine's
  // array of raw values. kMemberCount has to stay last: it sizes both and also stands for a member
  // that is not modelled.
  kType, kSubtype, kUUID, kIsSidechain, kIsMeta, kSessionID, kCwd, kGitBranch, kTimestamp, kMessage,
  kToolUseResult, kOperation, kContent, kDurationMs, kContinuedIn, kAttachment, kMemberCount,
};
// Written in lower case and in the order of Member; a name out of place would file its value under
// another member.
constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "type",       "subtype", "uuid",          "issidechain", "ismeta",    "sessionid",
    "cwd",        "gitbranch", "timestamp",   "message",     "tooluseresult", "operation",
    "content",    "durationms", "continuedinsessionid", "attachment",
};

// The member index of a key, or kMemberCount when the record does not model it.
int memberOf(const js::Members& m) {
  const std::string_view key = m.Key();
  // The longest name, continuedinsessionid, has 20 characters, so longer keys can be turned away
  // without a search. A new name of more than 24 would never match until this limit is raised.
  if (key.size() > 24) return kMemberCount;
  for (int i = 0; i < kMemberCount; ++i) {
    if (kMemberNames[i].size() == key.size() && m.KeyIs(kMemberNames[i])) return i;
  }
  return kMemberCount;
}

// An empty view stands for an absent member, so absent and null are treated alike by the typed
// reads.
bool isNull(std::string_view raw) { return raw.empty() || raw == "null"; }

// Typed reads of one member's raw value: false when the JSON type is not
// the modelled one (the line is then dropped). null and absence leave the
// zero value.
bool readString(std::string_view raw, std::string& out) {
  // `out` is not touched for null, so when a key is repeated inside an object, a later null keeps
  // the earlier value.
  if (isNull(raw)) return true;
  return js::Kind(raw) == '"' && js::DecodeString(raw, out);
}

bool readBool(std::string_view raw, bool& out) {
  if (isNull(raw)) return true;
  // The comma keeps the stored value apart from the result: returning the assignment alone would
  // report a valid false as a type error.
  if (raw == "true") return out = true, true;
  if (raw == "false") return out = false, true;
  return false;
}

bool readInt(std::string_view raw, std::int64_t& out) {
  if (isNull(raw)) return true;
  return js::DecodeInt(raw, out);
}

// A member that must be an object (or null or absent).
bool isObjectOrNull(std::string_view raw) { return isNull(raw) || js::Kind(raw) == '{'; }

// One content block, as read.
struct Block {
  // `id` belongs to a tool call and `tool_use_id` to a result, naming the call it answers; a block
  // normally fills only one of them.
  std::string type, text, id, name, tool_use_id;
  std::shared_ptr<const json::Value> input;
  bool is_error = false;
  std::string_view content;  // raw; empty when absent
};

bool readBlock(std::string_view raw, Block& b) {
  // A null element passes as a block with an empty type, which readContent then skips, so it does
  // not spoil the whole list.
  if (isNull(raw)) return true;
  js::Members m(raw);
  if (!m.Ok()) return false;
  while (m.Next()) {
    const std::string_view v = m.Value();
    bool ok = true;
    if (m.KeyIs("type")) {
      ok = readString(v, b.type);
    } else if (m.KeyIs("text")) {
      ok = readString(v, b.text);
    } else if (m.KeyIs("id")) {
      ok = readString(v, b.id);
    } else if (m.KeyIs("name")) {
      ok = readString(v, b.name);
    } else if (m.KeyIs("tool_use_id")) {
      ok = readString(v, b.tool_use_id);
    } else if (m.KeyIs("is_error")) {
      ok = readBool(v, b.is_error);
    } else if (m.KeyIs("content")) {
      // Kept raw because it may be a string or a list of blocks; extractContentString sorts that
      // out once the block is known to be a result.
      b.content = v;
    } else if (m.KeyIs("input")) {
      // Unlike the string members, a null here clears an input set by an earlier duplicate key.
      if (isNull(v)) {
        b.input = nullptr;
      } else if (js::Kind(v) != '{') {
        ok = false;
      } else {
        auto parsed = json::Parse(v);
        if (!parsed) return false;
        b.input = std::make_shared<const json::Value>(std::move(*parsed));
      }
    }
    if (!ok) return false;
  }
  // Asked again after the loop, so that a scan that broke off partway is not taken for a complete
  // object.
  return m.Ok();
}

// A list of blocks; false (and nothing) when any block has a member of the
// wrong type or an element is not an object.
bool readBlocks(std::string_view raw, std::vector<Block>& out) {
  out.clear();
  if (raw == "null") return true;
  js::Elements e(raw);
  if (!e.Ok()) return false;
  while (e.Next()) {
    Block b;
    // The blocks before the bad one are dropped too, so a caller never sees part of a message.
    if (!readBlock(e.Value(), b)) return out.clear(), false;
    out.push_back(std::move(b));
  }
  if (!e.Ok()) out.clear();
  return e.Ok();
}

// The message member, as read.
struct Message {
  std::string role;
  std::string_view content;
  bool has_usage = false;
  std::int64_t tokens = 0;
};

// Adds the four token counts into one, a missing count being zero: input 10, cache creation 200,
// cache read 3000 and output 40 give 3250. A count of the wrong type fails the read and with it
// the whole line.
bool readUsage(std::string_view raw, Message& msg) {
  if (isNull(raw)) return true;
  if (js::Kind(raw) != '{') return false;
  js::Members m(raw);
  std::int64_t input = 0, creation = 0, read = 0, output = 0;
  while (m.Next()) {
    bool ok = true;
    if (m.KeyIs("input_tokens")) {
      ok = readInt(m.Value(), input);
    } else if (m.KeyIs("cache_creation_input_tokens")) {
      ok = readInt(m.Value(), creation);
    } else if (m.KeyIs("cache_read_input_tokens")) {
      ok = readInt(m.Value(), read);
    } else if (m.KeyIs("output_tokens")) {
      ok = readInt(m.Value(), output);
    }
    if (!ok) return false;
  }
  // Set even for an empty usage object; ParseLine's check for a positive sum then keeps such a
  // usage out of the entry.
  msg.has_usage = true;
  // Added with wrap-around as 64-bit integers: huge counts never overflow
  // into undefined behaviour, and a sum that wraps below zero is no usage.
  msg.tokens = static_cast<std::int64_t>(static_cast<std::uint64_t>(input) + static_cast<std::uint64_t>(creation) +
                                         static_cast<std::uint64_t>(read) + static_cast<std::uint64_t>(output));
  return m.Ok();
}

bool readMessage(std::string_view raw, Message& msg) {
  js::Members m(raw);
  while (m.Next()) {
    bool ok = true;
    if (m.KeyIs("role")) {
      ok = readString(m.Value(), msg.role);
    } else if (m.KeyIs("content")) {
      // Any JSON type is accepted here. readContent takes a string or an array and ignores the
      // rest, so odd content costs the message its texts but not the entry.
      msg.content = m.Value();
    } else if (m.KeyIs("usage")) {
      ok = readUsage(m.Value(), msg);
    }
    if (!ok) return false;
  }
  return m.Ok();
}

struct Attachment {
  std::string type, prompt, command_mode;
};

bool readAttachment(std::string_view raw, Attachment& a) {
  js::Members m(raw);
  while (m.Next()) {
    bool ok = true;
    if (m.KeyIs("type")) {
      ok = readString(m.Value(), a.type);
    } else if (m.KeyIs("prompt")) {
      ok = readString(m.Value(), a.prompt);
    } else if (m.KeyIs("commandMode")) {
      ok = readString(m.Value(), a.command_mode);
    }
    if (!ok) return false;
  }
  return m.Ok();
}

// The gate before the full validity check. A type added here also needs its own branch in
// ParseLine, or it falls through to the code for user and assistant messages.
bool interestingType(std::string_view type) {
  return type == "user" || type == "assistant" || type == "system" || type == "attachment" ||
         type == "queue-operation" || type == "continued-in";
}

// The trimmed form used by the record rules: spaces, tabs, line feeds and
// carriage returns.
std::string_view cutBlanks(std::string_view s) { return js::TrimSpace(s); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Fills the texts, tool calls and results of a message from its content.
void readContent(std::string_view raw_content, std::string_view tool_use_result, convo::Entry& e) {
  const std::string_view content = cutBlanks(raw_content);
  if (content.empty()) return;
  if (content.front() == '"') {
    std::string text;
    // Only an empty string is dropped here. A string of blanks is kept as a text, whereas a blank
    // text block in an array is not.
    if (js::DecodeString(content, text) && !text.empty()) e.Texts.push_back(std::move(text));
    return;
  }
  if (content.front() != '[') return;
  std::vector<Block> blocks;
  // One malformed block leaves the message without texts, calls and results, but the entry itself
  // is still returned.
  if (!readBlocks(content, blocks)) return;
  for (Block& b : blocks) {
    if (b.type == "text") {
      if (!blank(b.text)) e.Texts.push_back(std::move(b.text));
    } else if (b.type == "tool_use") {
      e.ToolUses.push_back({std::move(b.id), std::move(b.name), std::move(b.input)});
    } else if (b.type == "tool_result") {
      std::string text = extractContentString(b.content);
      // A result without text of its own takes the record's toolUseResult instead. As that belongs
      // to the record and not to a block, each empty result in the message gets the same text.
      if (text.empty() && !tool_use_result.empty()) text = extractContentString(tool_use_result);
      e.ToolResults.push_back({std::move(b.tool_use_id), std::move(text), b.is_error, false});
    }
  }
}

}  // namespace

std::optional<convo::Entry> ParseLine(std::string_view line) {
  line = cutBlanks(line);
  // The cheapest refusal comes first: a line that does not open an object cannot be a record.
  if (line.empty() || line.front() != '{') return std::nullopt;

  // One cheap pass finds the modelled members; the kind decides whether the
  // rest is worth checking and decoding.
  std::array<std::string_view, kMemberCount> raw{};
  js::Members top(line);
  while (top.Next()) {
    const int member = memberOf(top);
    // The last of several equal keys wins, and since names are matched without regard to case,
    // keys that differ only in case count as equal too.
    if (member < kMemberCount) raw[member] = top.Value();
  }
  if (!top.Ok()) return std::nullopt;
  std::string type;
  if (!readString(raw[kType], type) || !interestingType(type)) return std::nullopt;
  // The pass above only walks the top level; this checks the whole line. It comes after the type
  // check so that large records of other kinds do not pay for it.
  if (!js::Valid(line)) return std::nullopt;

  convo::Entry e;
  std::string subtype, timestamp, operation, content, continued_in;
  std::int64_t duration_ms = 0;
  Message msg;
  Attachment attachment;
  // One wrong type drops the line, even in a member its record kind does not use: an assistant
  // record with "isMeta":"yes" gives nothing. The object checks stand before readMessage and
  // readAttachment because those two scan their value without checking its kind.
  const bool typed = readString(raw[kSubtype], subtype) && readString(raw[kUUID], e.UUID) &&
                     readBool(raw[kIsSidechain], e.IsSidechain) && readBool(raw[kIsMeta], e.Meta) &&
                     readString(raw[kSessionID], e.SessionID) && readString(raw[kCwd], e.Cwd) &&
                     readString(raw[kGitBranch], e.GitBranch) && readString(raw[kTimestamp], timestamp) &&
                     readString(raw[kOperation], operation) && readString(raw[kContent], content) &&
                     readInt(raw[kDurationMs], duration_ms) && readString(raw[kContinuedIn], continued_in) &&
                     isObjectOrNull(raw[kMessage]) && isObjectOrNull(raw[kAttachment]) &&
                     (isNull(raw[kMessage]) || readMessage(raw[kMessage], msg)) &&
                     (isNull(raw[kAttachment]) || readAttachment(raw[kAttachment], attachment));
  if (!typed) return std::nullopt;
  if (!timestamp.empty()) {
    // A stamp that does not parse leaves the time at its default; the line is not dropped for it.
    if (auto t = base::ParseRFC3339(timestamp)) e.Timestamp = *t;
  }
  e.Type = type;

  // A fresh entry is filled member by member, so what else was decoded, such as the UUID or the
  // working folder, does not leak into this kind. The branches below work the same way.
  if (type == "queue-operation") {
    convo::Entry q;
    q.Type = std::move(e.Type);
    q.SessionID = std::move(e.SessionID);
    q.Timestamp = e.Timestamp;
    q.QueuedText = std::move(content);
    q.QueueOperation = std::move(operation);
    return q;
  }
  if (type == "continued-in") {
    // A continuation without a session to go to says nothing, so the line is dropped.
    if (continued_in.empty()) return std::nullopt;
    convo::Entry c;
    c.Type = std::move(e.Type);
    c.SessionID = std::move(e.SessionID);
    c.Timestamp = e.Timestamp;
    c.ContinuedIn = std::move(continued_in);
    return c;
  }
  if (type == "attachment") {
    // Only a prompt that the user queued counts as conversation; attachments of other types or
    // command modes and blank prompts give no entry.
    if (attachment.type != "queued_command" || attachment.command_mode != "prompt" || blank(attachment.prompt)) {
      return std::nullopt;
    }
    convo::Entry a;
    a.Type = std::move(e.Type);
    a.UUID = std::move(e.UUID);
    a.IsSidechain = e.IsSidechain;
    a.SessionID = std::move(e.SessionID);
    a.Timestamp = e.Timestamp;
    // An attachment has no message to take a role from, so it is set here; Queued tells the entry
    // apart from an ordinary user message.
    a.Role = "user";
    a.Queued = true;
    a.Texts.push_back(std::move(attachment.prompt));
    return a;
  }
  if (type == "system") {
    convo::Entry s;
    s.Type = std::move(e.Type);
    s.UUID = std::move(e.UUID);
    s.IsSidechain = e.IsSidechain;
    s.SessionID = std::move(e.SessionID);
    s.Timestamp = e.Timestamp;
    // A duration of 1500 ms becomes 1,500,000,000 ns. An absent durationMs gives a duration of
    // zero, and the entry is still returned.
    if (subtype == "turn_duration") {
      s.Subtype = std::move(subtype);
      // Milliseconds to nanoseconds, wrapping like a 64-bit multiplication
      // rather than overflowing.
      s.TurnDuration = base::Duration(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(duration_ms) * std::uint64_t{1000000}));
      return s;
    }
    if (subtype == "local_command" && !blank(content)) {
      s.Subtype = std::move(subtype);
      s.Cwd = std::move(e.Cwd);
      s.GitBranch = std::move(e.GitBranch);
      s.Local = true;
      s.Texts.push_back(std::move(content));
      return s;
    }
    // System records of other subtypes, and local commands with blank content, end here.
    return std::nullopt;
  }

  // A user or assistant message.
  if (raw[kMessage].empty() || raw[kMessage] == "null") return e;
  e.Role = std::move(msg.role);
  // The sum must be positive, which drops both an empty usage and a sum that wrapped below zero.
  // Usage in a user record is ignored.
  if (msg.has_usage && type == "assistant" && msg.tokens > 0) e.Usage = convo::Usage{msg.tokens, 0};
  readContent(msg.content, raw[kToolUseResult], e);
  // Only the first text is looked at, and a message with a tool result never counts as local. A
  // user text such as "<bash-input>ls</bash-input>" does.
  if (type == "user" && !e.Texts.empty() && e.ToolResults.empty() && isLocalCommandText(e.Texts.front())) {
    e.Local = true;
  }
  return e;
}

// A string is decoded, a list of blocks gives its non-empty texts joined by line feeds, and
// anything else comes back as its trimmed raw JSON. Two text blocks "a" and "b" give "a", a line
// feed and "b"; a list without text blocks gives an empty string, which is what lets readContent
// fall back to toolUseResult.
std::string extractContentString(std::string_view raw) {
  const std::string_view trimmed = cutBlanks(raw);
  if (trimmed.empty()) return "";
  if (trimmed.front() == '"') {
    std::string text;
    if (js::DecodeString(trimmed, text)) return text;
    // What cannot be decoded is returned raw, quotes included, so the reader still sees something;
    // a malformed list is treated the same way.
    return std::string(trimmed);
  }
  if (trimmed.front() != '[') return std::string(trimmed);
  std::vector<Block> blocks;
  if (!readBlocks(trimmed, blocks)) return std::string(trimmed);
  std::string out;
  bool first = true;
  for (const Block& b : blocks) {
    if (b.type != "text" || b.text.empty()) continue;
    if (!first) out += '\n';
    out += b.text;
    first = false;
  }
  return out;
}

// The tag has to open the text, apart from leading white space; a tag quoted later in a sentence
// does not count.
bool isLocalCommandText(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  for (std::string_view tag : kLocalCommandTags) {
    if (base::HasPrefix(trimmed, tag)) return true;
  }
  return false;
}

// A plain byte search, cheaper than ParseLine, that expects no blanks around the colon. True means
// only "maybe", since a nested object with the same member also matches.
bool MaybeConversation(std::string_view line) {
  return line.find("\"type\":\"assistant\"") != std::string_view::npos ||
         line.find("\"type\":\"user\"") != std::string_view::npos;
}

// Looks only at the last 64 KiB and returns the last continuation found there. A file that cannot
// be opened, measured or read gives the same empty answer as one without a continuation.
harness::Continuation ContinuedInAt(const std::string& path) {
  constexpr std::int64_t kWindow = 65536;
  harness::Continuation found;
  auto file = convo::File::Open(path);
  if (!file) return found;
  auto size = file->Size();
  if (!size) return found;
  // A file of 100,000 bytes is read from offset 34,464, a file of up to 65,536 bytes from its
  // start.
  const std::int64_t start = *size > kWindow ? *size - kWindow : 0;
  auto tail = file->ReadAt(start, static_cast<std::size_t>(*size - start));
  if (!tail) return found;

  std::string_view rest = *tail;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The check for npos is needed because npos + 1 wraps to zero: a last line without a line feed
    // would be read again forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Spares most lines the parse. A first line cut by the window's start may still get through,
    // but it is not a whole JSON object, so ParseLine refuses it.
    if (line.find("\"continued-in\"") == std::string_view::npos) continue;
    // Each hit replaces the one before, so the latest continuation in the file wins.
    if (auto e = ParseLine(line); e && !e->ContinuedIn.empty()) found = {e->ContinuedIn, e->Timestamp};
  }
  return found;
}

namespace {

// Returned by pointer because an RE2 object can be neither copied nor moved. With logging off, a
// bad pattern would show only through ok().
std::unique_ptr<const re2::RE2> compile(std::string_view source) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_unique<const re2::RE2>(re2::StringPiece(source.data(), source.size()), options);
}

}  // namespace

const re2::RE2& TagPattern() {
  // Compiled on the first call, which C++ makes thread-safe, and never freed, so the reference
  // stays valid even for code that runs during exit. It matches <b>, </task-id> and <a href="x">,
  // but not "a < b", as a letter must follow the bracket or slash.
  static const re2::RE2* const pattern = compile(R"(</?[a-zA-Z][a-zA-Z0-9_-]*(?:\s[^<>]*)?>)").release();
  return *pattern;
}

const re2::RE2& TaskStatusPattern() {
  // The first group is the task id, the second its final status. (?s) lets the gap between them
  // span line feeds, and the lazy .*? stops at the nearest final status, so a notice for a1
  // followed by one for a2 gives two matches and not one long one.
  static const re2::RE2* const pattern =
      compile(R"((?s)<task-id>([a-z0-9]+)</task-id>.*?<status>(completed|failed|killed|stopped|cancelled)</status>)")
          .release();
  return *pattern;
}

}  // namespace pellora::claude
