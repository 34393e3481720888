// The voice call's state and records: the conversations minted since the
// daemon started (openaiRealtimeState, two locks: `mu` for the records,
// `logMu` for appends to voice-openai.jsonl, never held together), the
// usage the phone reports and its price, the call log's reports, and the
// pure helpers of minting. The helpers are pure and thread-safe; the state
// is safe from any thread under its locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brief/roles.h"
#include "daemon/call/call.h"
#include "json/fwd.h"

namespace pellora::daemon {

class Daemon;

// One minted call. The first five fields are set once by the mint; the
// others change only under openaiRealtimeState::mu.
struct openaiConvo {
  std::string id;
  std::string model;
  std::string voice;
  std::string eagerness;
  base::Time started;
  double costUSD = 0;
  std::int64_t responses = 0;
  std::vector<std::string> heard;  // the user's last three lines, oldest first
};

// A message drafted in a call, sent at most once and only within two
// minutes of being made. Drafts belong to no one conversation.
struct openaiDraft {
  std::string id;                   // "d" and six hex digits
  brief::RouteCandidate candidate;  // where it goes; not looked up again
  std::string text;                 // trimmed
  base::Time at;
};

struct openaiRealtimeState {
  std::mutex mu;  // guards convos, drafts and every record's changing fields
  std::map<std::string, openaiConvo, std::less<>> convos;
  std::map<std::string, openaiDraft, std::less<>> drafts;  // by draft id, in memory only
  std::mutex logMu;  // serialises appends to the call log; never with mu
};

// The phone's choices for a call; anything else falls back to the settings.
struct openaiSessionRequest {
  std::string Model;
  std::string Voice;
  std::string Eagerness;
  std::string AttentionID;
};

// The answer to the phone's "POST /voice/openai/session".
struct openaiSessionResponse {
  std::string ConversationID;
  std::string ClientSecret;
  std::int64_t ExpiresAt = 0;
  std::string URL;
  std::string Model;
  std::string Voice;
  std::string Eagerness;
  std::string OpenWith;
  std::optional<openaiAttentionOpen> Attention;
};
void to_json(json::Value& j, const openaiSessionResponse& v);
void to_json(json::Value& j, const openaiAttentionOpen& v);

// The token counts of one "usage" event.
struct openaiUsage {
  std::int64_t InputTextTokens = 0;
  std::int64_t InputAudioTokens = 0;
  std::int64_t CachedTextTokens = 0;
  std::int64_t CachedAudioTokens = 0;
  std::int64_t OutputTextTokens = 0;
  std::int64_t OutputAudioTokens = 0;
};
// The counts of a "usage" member, or an error when it does not fit the form
// (null reads as all zero).
base::Result<openaiUsage> openaiUsageFrom(const json::Value& usage);
// The cost in US dollars of one usage under `model` ("gpt-realtime-2.1"'s
// prices for a model the table lacks).
double openaiCost(std::string_view model, const openaiUsage& usage);

// The realtime endpoint's base address: PELLORA_OPENAI_REALTIME_BASE_URL
// when set, else the public API.
std::string openaiBaseURL();
// The Realtime WebSocket address for `model` under `base`.
std::string openaiRealtimeURL(std::string_view base, std::string_view model);

// One function tool: string parameters (a description where one is given),
// "required" only when some are.
json::Value openaiFunctionTool(std::string_view name, std::string_view description,
                               const std::vector<std::pair<std::string_view, std::string_view>>& properties,
                               const std::vector<std::string_view>& required);
// The call's own nine tools followed by the five learn tools.
std::vector<json::Value> openaiTools();
// The five tool definitions of the things to learn.
std::vector<json::Value> learnTools();

// `v` with the members of every object, at every depth, in ascending byte
// order of their names.
json::Value sortedMembers(const json::Value& v);

// One conversation rebuilt from the call log.
struct openaiConvoReport {
  std::string ConversationID;
  std::string Started;
  std::string Model;
  std::string Voice;
  std::string Eagerness;
  std::string Route;
  double Seconds = 0;
  std::int64_t Turns = 0;
  std::int64_t Responses = 0;
  std::vector<double> EndOfSpeechToFirstAudioMS;
  std::vector<double> InterruptionToSilenceMS;
  std::vector<double> EndOfSpeechToAnswerAfterToolMS;
  std::int64_t FalseDips = 0;
  std::int64_t ToolCalls = 0;
  std::vector<double> ToolRoundTripMS;
  double CostUSD = 0;
  double CostPerMinuteUSD = 0;
  std::vector<std::string> Transcript;
  std::vector<std::string> Errors;
  std::string EndReason;
};
void to_json(json::Value& j, const openaiConvoReport& v);

// The reports of the log files `paths`, read in that order (a missing one
// counts as empty); nullopt when none of them exists. A line longer than
// 1 MiB is skipped.
base::Result<std::optional<std::vector<openaiConvoReport>>> openaiReportsFrom(const std::vector<std::string>& paths);
// The text form of the reports.
std::string openaiReportText(const std::vector<openaiConvoReport>& reports, bool transcripts);
// "median …ms, p90 …ms, min …ms, max …ms, n=…", or "none".
std::string openaiStats(std::vector<double> values);

// The call log's file, and the earlier one it was rotated into.
std::string openaiLogPath(const std::string& stateDir);
std::string openaiLogPreviousPath(const std::string& stateDir);
// Past this size the log is rotated before the next append.
inline constexpr std::int64_t kOpenAILogRotateBytes = std::int64_t{64} << 20;

// The instructions' fixed texts (exact).
extern const std::string_view kOpenAIPersonaText;
extern const std::string_view kOpenAIWalkthroughText;
// The instructions for a call: the persona, the names of the sessions
// `names` (display name, then project, per session), the walkthrough text
// and the user's catch-up style.
std::string openaiInstructionsFrom(const std::vector<std::pair<std::string, std::string>>& names,
                                   const catchupConfig& catchup);

}  // namespace pellora::daemon
