/*
 * Builds feed entries, shortens them for a compact view and maps the feed records to and from
 * JSON. NewFeedEntry limits a body by bytes. CompactEntry makes a one-line copy of an entry:
 * DescribeToolCall picks the text of a tool call and OneLineForm cuts it, while results recognised
 * as sent files or visuals keep their body. The to_json and from_json functions come in pairs that
 * must use the same member names, or a value written by one is not found by the other. Nothing
 * here keeps state between calls.
 */
#include "protocol/feed.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::protocol {
namespace {

// NewFeedEntry cuts a long body here, so that with the notice it fits.
constexpr std::size_t kFeedBodyCutAt = kFeedBodyMaxBytes - kFeedTruncatedNotice.size();

// The members of a tool call's input that say best what the call is about,
// in the order they are looked at.
constexpr std::array<std::string_view, 10> kDescriptionMembers = {
    "description", "file_path", "path", "command", "pattern",
    "url",         "query",     "prompt", "notebook_path", "skill",
};

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx. In "é", the bytes C3
// A9, the mask gives C0 for the first and 80 for the second, so only A9 counts as a continuation.
bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The trimmed text of `member` when it is a string that is not blank.
std::optional<std::string> NonBlankString(const json::Value& member) {
  // The type must be checked first, because get_ref to a string throws for a value of another
  // type.
  if (!member.is_string()) return std::nullopt;
  std::string trimmed = base::TrimSpace(member.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

FeedEntry NewFeedEntry(std::string id, std::string kind, std::string_view body, std::string tool,
                       bool is_error, base::Time ts) {
  FeedEntry entry;
  entry.id = std::move(id);
  entry.kind = std::move(kind);
  entry.ts = ts;
  entry.tool = std::move(tool);
  entry.is_error = is_error;
  // The limit itself still fits: a body of exactly kFeedBodyMaxBytes is kept whole and not marked
  // as truncated.
  if (body.size() <= kFeedBodyMaxBytes) {
    entry.body = std::string(body);
    return entry;
  }
  // The body is longer than the limit here, so body[cut] is in range. Stepping back while that
  // byte continues a character makes the cut fall before a character and never inside one: if it
  // lands on the third byte of a three-byte character, it moves back by two. The cut only moves
  // down, so the notice still fits.
  std::size_t cut = kFeedBodyCutAt;
  while (cut > 0 && IsContinuationByte(static_cast<unsigned char>(body[cut]))) --cut;
  entry.body.reserve(cut + kFeedTruncatedNotice.size());
  entry.body.append(body.substr(0, cut));
  entry.body.append(kFeedTruncatedNotice);
  entry.truncated = true;
  return entry;
}

// Trims the text, keeps its first line and then limits that line by characters. The cut flag is
// set when either step drops something, but not for the trimming alone.
OneLine OneLineForm(std::string_view text) {
  OneLine line{base::TrimSpace(text), false};
  if (auto newline = line.text.find('\n'); newline != std::string::npos) {
    // Trimmed again because blanks may stand before the newline: "a \nb" gives "a" with cut set.
    // The view points into line.text, which is replaced only after the trimmed copy has been made.
    line.text = base::TrimSpace(std::string_view(line.text).substr(0, newline));
    line.cut = true;
  }
  // Counted in characters, not bytes, so that accented text is not cut earlier than plain text. A
  // line of exactly kOneLineMaxRunes characters stays whole.
  if (base::RuneCount(line.text) > kOneLineMaxRunes) {
    std::string_view rest = line.text;
    std::size_t kept = 0;
    // One character fewer than the limit is kept, which leaves room for the ellipsis. With a limit
    // of 5, "abcdef" would become "abcd…". The text has more characters than the loop takes, so
    // the loop does not run past the end.
    for (std::size_t runes = 0; runes < kOneLineMaxRunes - 1; ++runes) {
      std::size_t width = base::DecodeRune(rest.substr(kept)).size;
      kept += width;
    }
    line.text = std::string(rest.substr(0, kept)) + "…";
    line.cut = true;
  }
  return line;
}

// Turns the JSON input of a tool call into a short description: first by the listed members, then
// by any string member, and otherwise the empty string.
std::string DescribeToolCall(std::string_view input) {
  auto parsed = json::Parse(input);
  // Input that is not JSON, or is JSON but neither an object nor null, comes back unchanged, so
  // "[1]" is shown as "[1]".
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::string(input);
  if (parsed->is_null()) return "";
  const auto& members = parsed->get_ref<const json::Value::object_t&>();
  // The order of the list decides, not the order in the input: {"command":"ls","description":"List
  // files"} gives "List files". A listed member that is blank or not a string is passed over for
  // the next one.
  for (std::string_view name : kDescriptionMembers) {
    auto it = members.find(std::string(name));
    if (it == members.end()) continue;
    if (auto text = NonBlankString(it->second)) return *text;
  }
  // No listed member: the first non-blank string in ascending order of the
  // member names.
  std::map<std::string_view, const json::Value*> by_name;
  // The map holds views of the names and pointers to the values, so it depends on the parsed value
  // staying alive and unchanged. Listed members come up again here, but they have already failed
  // the same test and are skipped.
  for (const auto& [name, member] : members) by_name.emplace(name, &member);
  for (const auto& [name, member] : by_name) {
    if (auto text = NonBlankString(*member)) return *text;
  }
  return "";
}

// The tool name alone is not enough: the body must also have a line that starts with the prefix.
// The newline in the search means that such a first line does not count.
bool IsSendFileResult(const FeedEntry& entry) {
  return entry.kind == "tool_result" && base::HasPrefix(entry.tool, "mcp__") &&
         base::HasSuffix(entry.tool, "__send_file") &&
         base::Contains(entry.body, "\n" + std::string(kSentFilePrefix));
}

// Works like IsSendFileResult with another prefix, and accepts either of two tool name endings.
bool IsVisualResult(const FeedEntry& entry) {
  return entry.kind == "tool_result" && base::HasPrefix(entry.tool, "mcp__") &&
         base::Contains(entry.body, "\n" + std::string(kVisualPrefix)) &&
         (base::HasSuffix(entry.tool, "__show_table") || base::HasSuffix(entry.tool, "__show_chart"));
}

// Changes a copy and leaves the given entry alone. Kinds other than tool calls and tool results
// pass through with their full body.
FeedEntry CompactEntry(const FeedEntry& entry) {
  FeedEntry compact = entry;
  if (entry.kind == "tool_call") {
    OneLine line = OneLineForm(DescribeToolCall(entry.body));
    compact.body = std::move(line.text);
    // The flag now tells whether the line was cut and replaces the value copied from the entry.
    compact.truncated = line.cut;
  } else if (entry.kind == "tool_result" && !IsSendFileResult(entry) && !IsVisualResult(entry)) {
    OneLine line = OneLineForm(entry.body);
    compact.body = std::move(line.text);
    compact.truncated = line.cut;
  }
  return compact;
}

// The kind, time and body are written even when empty, so a reader can count on them; the flags
// appear only when true.
void to_json(json::Value& j, const FeedEntry& v) {
  json::Writer w(j);
  w.OmitEmpty("id", v.id);
  w.OmitEmpty("key", v.key);
  w.Always("kind", v.kind);
  w.Always("ts", v.ts);
  w.Always("body", v.body);
  w.OmitEmpty("tool", v.tool);
  w.OmitEmpty("is_error", v.is_error);
  w.OmitEmpty("truncated", v.truncated);
  w.OmitEmpty("final", v.final);
  w.OmitEmpty("queued", v.queued);
  w.OmitEmpty("command", v.command);
  w.OmitEmpty("scene_id", v.scene_id);
  w.OmitEmpty("scene", v.scene);
}

void from_json(json::Reader& r, FeedEntry& v) {
  r.Read("id", v.id);
  r.Read("key", v.key);
  r.Read("kind", v.kind);
  r.Read("ts", v.ts);
  r.Read("body", v.body);
  r.Read("tool", v.tool);
  r.Read("is_error", v.is_error);
  r.Read("truncated", v.truncated);
  r.Read("final", v.final);
  r.Read("queued", v.queued);
  r.Read("command", v.command);
  r.Read("scene_id", v.scene_id);
  r.Read("scene", v.scene);
}

// The entry is nested as an object of its own, in the form that FeedEntry's to_json gives it.
void to_json(json::Value& j, const FeedEntryEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("entry", v.entry);
}

void from_json(json::Reader& r, FeedEntryEvent& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("entry", v.entry);
}

void to_json(json::Value& j, const FeedSummary& v) {
  json::Writer w(j);
  w.Always("turn_id", v.turn_id);
  w.Always("ts", v.ts);
  w.Always("text", v.text);
  w.OmitEmpty("unavailable", v.unavailable);
}

void from_json(json::Reader& r, FeedSummary& v) {
  r.Read("turn_id", v.turn_id);
  r.Read("ts", v.ts);
  r.Read("text", v.text);
  r.Read("unavailable", v.unavailable);
}

// The entries are written even when there are none, also beside an error; summaries and error
// appear only when they hold something.
void to_json(json::Value& j, const FeedHistoryEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("entries", v.entries);
  w.OmitEmpty("summaries", v.summaries);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, FeedHistoryEvent& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("entries", v.entries);
  r.Read("summaries", v.summaries);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const FeedTurnEndEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
}

void from_json(json::Reader& r, FeedTurnEndEvent& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
}

void to_json(json::Value& j, const FeedSummaryEvent& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("summary", v.summary);
}

void from_json(json::Reader& r, FeedSummaryEvent& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("summary", v.summary);
}

void to_json(json::Value& j, const FeedSubscribe& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
}

void from_json(json::Reader& r, FeedSubscribe& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
}

// Unlike FeedSubscribe, which writes its session_id even when empty, this leaves an empty one out.
void to_json(json::Value& j, const FeedUnsubscribe& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("session_id", v.session_id);
}

void from_json(json::Reader& r, FeedUnsubscribe& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
}

void to_json(json::Value& j, const SentFile& v) {
  json::Writer w(j);
  w.Always("upload", v.upload);
  w.Always("bytes", v.bytes);
  w.Always("media_type", v.media_type);
}

void from_json(json::Reader& r, SentFile& v) {
  r.Read("upload", v.upload);
  r.Read("bytes", v.bytes);
  r.Read("media_type", v.media_type);
}

// Repeats the members of SentFile and adds the name, plus a caption that is left out when empty.
void to_json(json::Value& j, const SentFileNote& v) {
  json::Writer w(j);
  w.Always("upload", v.upload);
  w.Always("name", v.name);
  w.Always("bytes", v.bytes);
  w.Always("media_type", v.media_type);
  w.OmitEmpty("caption", v.caption);
}

void from_json(json::Reader& r, SentFileNote& v) {
  r.Read("upload", v.upload);
  r.Read("name", v.name);
  r.Read("bytes", v.bytes);
  r.Read("media_type", v.media_type);
  r.Read("caption", v.caption);
}

void to_json(json::Value& j, const VisualNote& v) {
  json::Writer w(j);
  w.Always("upload", v.upload);
  w.Always("kind", v.kind);
  w.OmitEmpty("title", v.title);
  w.Always("summary", v.summary);
}

void from_json(json::Reader& r, VisualNote& v) {
  r.Read("upload", v.upload);
  r.Read("kind", v.kind);
  r.Read("title", v.title);
  r.Read("summary", v.summary);
}

// Columns and rows are written even when empty, so a table without rows still has both keys.
void to_json(json::Value& j, const TableSpec& v) {
  json::Writer w(j);
  w.OmitEmpty("title", v.title);
  w.Always("columns", v.columns);
  w.Always("rows", v.rows);
}

void from_json(json::Reader& r, TableSpec& v) {
  r.Read("title", v.title);
  r.Read("columns", v.columns);
  r.Read("rows", v.rows);
}

// The kind, x, y and data are written in all cases; the title, the series and the axis labels only
// when set.
void to_json(json::Value& j, const ChartSpec& v) {
  json::Writer w(j);
  w.OmitEmpty("title", v.title);
  w.Always("kind", v.kind);
  w.Always("x", v.x);
  w.Always("y", v.y);
  w.OmitEmpty("series", v.series);
  w.OmitEmpty("x_label", v.x_label);
  w.OmitEmpty("y_label", v.y_label);
  w.Always("data", v.data);
}

void from_json(json::Reader& r, ChartSpec& v) {
  r.Read("title", v.title);
  r.Read("kind", v.kind);
  r.Read("x", v.x);
  r.Read("y", v.y);
  r.Read("series", v.series);
  r.Read("x_label", v.x_label);
  r.Read("y_label", v.y_label);
  r.Read("data", v.data);
}

}  // namespace pellora::protocol
