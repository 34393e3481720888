// Utterance routing's model role: the routing prompt (system prompt, the
// open-flow addition, the correction, the user prompt of RouteInput), the
// one call with its corrective retry, and the reading and checking of the
// model's JSON plan against the candidate sessions. Pure functions apart
// from the model call: thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "brief/roles.h"

namespace pellora::brief {

// The longest instruction an ask, send or start may carry; the longest
// spoken text of a reply, walk or flow.
inline constexpr std::size_t kIntentTextBytes = 8000;
inline constexpr std::size_t kSpokenIntentBytes = 600;
// The utterance's share of the user prompt.
inline constexpr int kRouteUtteranceBudget = 4000;

// "no such session among the candidates": wrapped by the plan checks when
// an intent names a session outside the candidate list.
base::Error ErrNotCandidate();
// Whether `err` is, or wraps, ErrNotCandidate.
bool IsNotCandidate(const base::Error& err);

// The model's reply read as a plan and checked against the candidates; the
// first failing check refuses the whole plan.
base::Result<Plan> ParsePlan(std::string_view reply, const std::vector<RouteCandidate>& candidates);
// The lower-cased candidate names that more than one candidate carries.
std::set<std::string> SharedNames(const std::vector<RouteCandidate>& candidates);

// "a", "a or b", "a, b or c".
std::string joinOr(const std::vector<std::string>& names);
// The words of `s` joined by single spaces.
std::string oneLine(std::string_view s);
// `s` made one line and, past `max` bytes, cut at a sentence end beyond a
// third of the cut, else before its last space, on a whole character.
std::string trimSpoken(std::string_view s, std::size_t max);
// "under a minute", "5 minutes", "3 hours", "2 days" (truncated counts).
std::string roughly(base::Duration d);

// The system prompt of one routing call: the fixed rules, the flow kind
// when a flow is open, the correction when the input has one.
std::string RouteSystemPrompt(const RouteInput& input);

// What RouteWithRetry returns.
struct RouteOutcome {
  Plan plan;                 // empty whenever err is set
  std::string text;          // "routed" after a successful last call
  std::optional<base::Error> err;
  int attempts = 0;          // model attempts, both calls together
  base::Duration elapsed{0};
};

// Route under withRetry (20 s an attempt) and, when the plan named a session
// outside the candidates, one corrective call that is told why.
RouteOutcome RouteWithRetry(const base::Context& ctx, Router& router, const RouteInput& input);

}  // namespace pellora::brief
