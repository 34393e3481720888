// Utterance routing: what the user says or types to the persona, from the
// two doors (the app's `utterance` message, POST /utterance) through the
// routing model's plan, its read-back and yes or no, to the delivered
// instructions; and the speaking helpers through which the whole daemon
// speaks as the persona or as a session. The free functions here are pure
// and thread-safe; the Daemon methods they serve are grouped under
// "routing/" in daemon.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "brief/roles.h"
#include "protocol/feed.h"
#include "protocol/speech.h"

namespace pellora::daemon {

struct hubClient;

// The outcome of one utterance: what the persona said back, whether a plan
// now waits for a yes, the failure, the session the app should open.
struct utteranceResult {
  std::string Spoken;
  bool AwaitingGo = false;
  std::optional<base::Error> Err;
  std::string ShowSessionID;
};

// What rides with an app utterance through its routing: the sending app
// (for the rollup's handlers), the saved image paths, the text describing
// an attached clip, and the notifier that tells the app early which session
// to show. The HTTP door sets none of them.
struct utteranceExtras {
  std::shared_ptr<hubClient> client;
  std::vector<std::string> images;
  std::string video;
  std::function<void(const std::string& session_id)> showNotifier;
};

// A plan read back and waiting for the user's yes, under Daemon::mu.
struct pendingPlan {
  brief::Plan plan;                            // the intents still to carry out
  std::vector<brief::RouteCandidate> candidates;  // what the plan was made against
  base::Time at;                               // when its wait started (again)
  std::string utteranceID;                     // the read-back's audio id; empty when not queued
  std::vector<std::string> images;
  std::string video;
};

// How long a held plan waits, from the end of its read-back.
inline constexpr base::Duration kPlanHold = std::chrono::seconds(120);
// How long a briefing of one session makes that session the obvious target.
inline constexpr base::Duration kObviousTargetFor = std::chrono::seconds(900);
// The longest utterance either door takes, after trimming.
inline constexpr std::size_t kUtteranceBytes = 8000;

// The scene a line shows at one of its words.
struct sceneCue {
  std::string sceneID;
  int word = 0;
};
// A line's place in a flow, and the flow's callback that learns the line's
// audio id before the line is queued.
struct flowTag {
  protocol::FlowRef ref;
  std::function<void(const std::string& audio_id)> registerLine;
};

// --- speaking helpers (routing/speak.cpp)

// The candidate's name, else its project, else "that session".
std::string nameOf(const brief::RouteCandidate& c);
// The text, prefixed with the capitalised name and " here. " unless it
// already opens with the name as a word of its own.
std::string announced(std::string_view name, std::string_view text);
// Whether `text` opens with `name` (Unicode case folded), followed by
// nothing or by a character that is neither a letter nor a digit.
bool opensWith(std::string_view text, std::string_view name);
// The text with its first character upper-cased.
std::string capitalise(std::string_view text);
// A line of 24 words or more cut after its first sentence, when that ends
// at word 4 to 31 and 8 words or more follow: (first, rest), each joined
// with single blanks; otherwise the text unchanged and an empty rest.
std::pair<std::string, std::string> splitFirstSentence(std::string_view text);

// --- yes and no (routing/reply.cpp)

// A reply to a yes/no question: "go", "no", "unclear" or "other".
std::string classifyReply(std::string_view text);
// The reply's words: lower case, split at everything but a-z, 0-9 and "'".
std::vector<std::string> replyWords(std::string_view text);

// --- read-back and the plan log (routing/plan.cpp)

// Whether the intents must be read back before they go, given the session
// just briefed (empty when none).
bool readBackNeeded(const std::vector<brief::Intent>& intents, const std::string& obvious);
// "Sending x to gorsk and asking pimbly. Send it?", and the left-out notes.
std::string readBack(const std::vector<brief::Intent>& intents, const std::vector<brief::RouteCandidate>& candidates);
// One sentence for each intent the plan leaves out.
std::vector<std::string> droppedNotes(const brief::Plan& plan,
                                      const std::map<std::string, brief::RouteCandidate>& byID);
// The persona feed's sentence for one intent of a plan.
std::string describeIntent(const std::map<std::string, brief::RouteCandidate>& byID, const brief::Intent& in);
// "1 intent", "3 intents".
std::string intentCount(std::size_t n);
// Whether the utterance names the candidate itself: its name, project or
// folder is one of the utterance's words, or a run of them (compared as
// project keys), never a piece of a word.
bool utteranceNames(const std::string& utterance, const brief::RouteCandidate& c);
// The candidates by session id, a later one replacing an earlier one.
std::map<std::string, brief::RouteCandidate> candidatesByID(const std::vector<brief::RouteCandidate>& candidates);

// --- carrying a plan out (routing/execute.cpp)

struct repliesTaken {
  std::string text;   // the reply intents' texts joined with one blank
  bool any = false;   // any reply intent, even an empty one
  std::vector<brief::Intent> rest;
};
repliesTaken takeReplies(std::vector<brief::Intent> intents);
// The trimmed, non-empty texts joined by a blank line.
std::string joinSpoken(const std::vector<std::string>& texts);
// Starts for a project that already has a live session become sends to
// its most recently active one, unless the utterance asks for a new one.
void sendRatherThanStart(std::vector<brief::Intent>& intents, const std::vector<brief::RouteCandidate>& candidates,
                         const std::string& utterance, const std::function<void(const std::string&)>& log);
// Tells the sending app which session to show; whether there was an app.
bool notifyShowEarly(const utteranceExtras& extras, const std::string& session_id);

// --- the persona's recent conversation (routing/intake.cpp)

// The last `max` feed entries with a body, as lines for the routing model.
std::vector<brief::FeedLine> pelloraFeedContext(const std::vector<protocol::FeedEntry>& entries, base::Time now,
                                                int max);

}  // namespace pellora::daemon
