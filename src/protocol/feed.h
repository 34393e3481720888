// Feed records: the lines of a session's live feed (FeedEntry) and the frames
// that carry them, turn summaries, the file-sending and visual tools' notes
// and inputs, and the functions that make entries, shorten them for the apps
// and recognise the results that must stay whole. Plain values and pure
// functions: a record is safe to copy between threads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// The most bytes a feed entry's body holds.
inline constexpr std::size_t kFeedBodyMaxBytes = 65536;
// Appended to a body that NewFeedEntry cut.
inline constexpr std::string_view kFeedTruncatedNotice = "\n[... truncated ...]\n";
// The most code points of a one-line form, its "…" included.
inline constexpr std::size_t kOneLineMaxRunes = 160;
// The prefixes of the note lines that the file-sending and the table and
// chart tools end their results with, each after a line break.
inline constexpr std::string_view kSentFilePrefix = "pellora-sent-file: ";
inline constexpr std::string_view kVisualPrefix = "pellora-visual: ";

// One line of a feed.
struct FeedEntry {
  std::string id;   // the transcript record (or persona line) it comes from
  std::string key;  // stable key within the session's feed
  std::string kind;  // "user_text", "assistant_text", "tool_call", "tool_result",
                     // "notice", "error" or "command_output"
  base::Time ts;
  std::string body;  // at most kFeedBodyMaxBytes
  std::string tool;
  bool is_error = false;
  bool truncated = false;
  bool final = false;   // the turn's final answer
  bool queued = false;  // a user message queued while the agent worked
  std::string command;
  std::string scene_id;
  json::Value scene;  // the scene's document; null when none
};

// Daemon to app, "feed_entry": one new or replaced entry.
struct FeedEntryEvent {
  std::string type{kTypeFeedEntry};
  std::string session_id;
  FeedEntry entry;
};

// A short summary of one turn.
struct FeedSummary {
  std::string turn_id;
  base::Time ts;
  std::string text;
  bool unavailable = false;  // no summary could be made for this turn
};

// Daemon to app, "feed_history": the feed so far, answering a subscription.
struct FeedHistoryEvent {
  std::string type{kTypeFeedHistory};
  std::string session_id;
  std::optional<std::vector<FeedEntry>> entries;
  std::vector<FeedSummary> summaries;
  std::string error;
};

// Daemon to app, "feed_turn_end": a turn of the followed session ended.
struct FeedTurnEndEvent {
  std::string type{kTypeFeedTurnEnd};
  std::string session_id;
  std::string turn_id;
};

// Daemon to app, "feed_summary": a new turn summary.
struct FeedSummaryEvent {
  std::string type{kTypeFeedSummary};
  std::string session_id;
  FeedSummary summary;
};

// App to daemon, "feed_subscribe": follow a session's feed.
struct FeedSubscribe {
  std::string type{kTypeFeedSubscribe};
  std::string session_id;
};

// App to daemon, "feed_unsubscribe": stop following; an empty session id
// stops whatever feed the app follows.
struct FeedUnsubscribe {
  std::string type{kTypeFeedUnsubscribe};
  std::string session_id;
};

// The daemon's answer to a file upload from a session's MCP server.
struct SentFile {
  std::string upload;
  int bytes = 0;
  std::string media_type;
};

// The note the file-sending tool leaves in its result.
struct SentFileNote {
  std::string upload;
  std::string name;
  int bytes = 0;
  std::string media_type;
  std::string caption;
};

// The note the table and chart tools leave in their result.
struct VisualNote {
  std::string upload;
  std::string kind;  // "table" or "chart"
  std::string title;
  std::string summary;
};

// The input of the table tool.
struct TableSpec {
  std::string title;
  std::optional<std::vector<std::string>> columns;
  // One cell per column: string, number, boolean or null.
  std::optional<std::vector<std::vector<json::Value>>> rows;
};

// The input of the chart tool.
struct ChartSpec {
  std::string title;
  std::string kind;  // "bar", "line", "area", "point" or "pie"
  std::string x;
  std::string y;
  std::string series;
  std::string x_label;
  std::string y_label;
  std::optional<std::vector<std::map<std::string, json::Value>>> data;
};

// An entry with the given members; a body longer than kFeedBodyMaxBytes is
// cut (never inside a character) and ends with kFeedTruncatedNotice, and
// `truncated` says so.
FeedEntry NewFeedEntry(std::string id, std::string kind, std::string_view body, std::string tool,
                       bool is_error, base::Time ts);
// The entry as the apps get it: tool calls become a one-line description of
// their input, tool results their first line, except the file-sending and
// visual results; other kinds are unchanged.
FeedEntry CompactEntry(const FeedEntry& entry);
// Whether the entry is the file-sending tool's result with its note.
bool IsSendFileResult(const FeedEntry& entry);
// Whether the entry is the table or chart tool's result with its note.
bool IsVisualResult(const FeedEntry& entry);

// The one-line form of a text: trimmed, cut at its first line break and to
// at most kOneLineMaxRunes code points ending in "…"; `cut` tells whether
// anything was left out.
struct OneLine {
  std::string text;
  bool cut = false;
};
OneLine OneLineForm(std::string_view text);
// What a tool call is about, from its input (the entry's body) as JSON.
std::string DescribeToolCall(std::string_view input);

void to_json(json::Value& j, const FeedEntry& v);
void from_json(json::Reader& r, FeedEntry& v);
void to_json(json::Value& j, const FeedEntryEvent& v);
void from_json(json::Reader& r, FeedEntryEvent& v);
void to_json(json::Value& j, const FeedSummary& v);
void from_json(json::Reader& r, FeedSummary& v);
void to_json(json::Value& j, const FeedHistoryEvent& v);
void from_json(json::Reader& r, FeedHistoryEvent& v);
void to_json(json::Value& j, const FeedTurnEndEvent& v);
void from_json(json::Reader& r, FeedTurnEndEvent& v);
void to_json(json::Value& j, const FeedSummaryEvent& v);
void from_json(json::Reader& r, FeedSummaryEvent& v);
void to_json(json::Value& j, const FeedSubscribe& v);
void from_json(json::Reader& r, FeedSubscribe& v);
void to_json(json::Value& j, const FeedUnsubscribe& v);
void from_json(json::Reader& r, FeedUnsubscribe& v);
void to_json(json::Value& j, const SentFile& v);
void from_json(json::Reader& r, SentFile& v);
void to_json(json::Value& j, const SentFileNote& v);
void from_json(json::Reader& r, SentFileNote& v);
void to_json(json::Value& j, const VisualNote& v);
void from_json(json::Reader& r, VisualNote& v);
void to_json(json::Value& j, const TableSpec& v);
void from_json(json::Reader& r, TableSpec& v);
void to_json(json::Value& j, const ChartSpec& v);
void from_json(json::Reader& r, ChartSpec& v);

}  // namespace pellora::protocol
