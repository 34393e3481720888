// The voice call's own tools past the dispatch in tools.cpp: the session
// tools and the lookup of a session by a heard name (sessions.cpp),
// messages drafted and sent in a call (messages.cpp), the catch-up memory
// (memory.cpp) with the `whats_new` catch-up (catchup.cpp), and the stage
// (stage.cpp). Every tool answers one JSON object; a tool that cannot do
// what was asked answers an `error` sentence the model can say. All are
// safe from any thread; none holds a lock across another component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "brief/roles.h"
#include "daemon/call/call.h"
#include "json/fwd.h"
#include "protocol/backlog.h"
#include "protocol/session.h"

namespace pellora::daemon {

class Daemon;
struct hubClient;

// The voice call's clock (the catch-up memory's; the wall clock unless a
// test set it).
base::Time callNow(Daemon& d);

// ----- session tools: sessions.cpp

// One session's row in `list_sessions`, members in this order.
struct openaiSessionLine {
  std::string Name;
  std::string Project;   // omitted when empty
  std::string Harness;
  std::string Machine;   // omitted when empty
  std::string State;
  std::string NeedsYou;  // omitted when empty
  std::string DoingNow;  // omitted when empty
  std::string LastAnswer;  // omitted when empty
  std::string LastAgo;     // omitted when empty
  std::int64_t Subagents = 0;  // omitted when 0
  bool CanSendTo = false;
};
void to_json(json::Value& j, const openaiSessionLine& v);

openaiSessionLine openaiLineOf(const protocol::SessionView& view, base::Time now);
// What a session waits on, in words for the model.
std::string openaiWaitWords(const protocol::Waiting& waiting, base::Time now);
// The spoken age of `moment` at `now`: whole units, no singular
// ("1 minutes ago"); "" for a zero moment.
std::string openaiAgo(base::Time moment, base::Time now);
// A heard session name lower-cased, without "the ", " session" or
// " project", and only its letters a-z and digits.
std::string openaiNorm(std::string_view text);
// A candidate's label: its name, else its project, else "that session".
std::string openaiLabel(const brief::RouteCandidate& c);

// The lookup of a session by the name the model heard.
struct openaiFound {
  brief::RouteCandidate candidate;
  std::vector<std::string> labels;  // to offer when nothing or several were found
  bool found = false;
};
openaiFound openaiFind(Daemon& d, const std::string& said, bool strict);
// The not-found answer for `said` as the model passed it.
json::Value openaiNotFound(const std::string& said, const std::vector<std::string>& labels);

json::Value openaiListSessions(Daemon& d);
json::Value openaiWhatsWaiting(Daemon& d);
json::Value openaiSessionDetailIn(Daemon& d, const std::string& conversationID, const std::string& callID,
                                  const std::string& said);

// ----- messages: messages.cpp

json::Value openaiDraftMessage(Daemon& d, const std::string& session, const std::string& text);
json::Value openaiSendMessageIn(Daemon& d, const std::string& conversationID, const std::string& draftID);

// ----- the catch-up memory: memory.cpp

// Remembers the newest briefing with a scene of `group` as the session's
// picture for the conversation; a missing group is ignored.
void catchupRemember(Daemon& d, const std::string& conversationID, const std::string& sessionID,
                     const catchupGroup* group);
// Keeps `mark` until the phone says call `callID` was said (at once
// without a call id); an empty mark does nothing.
void catchupHold(Daemon& d, const std::string& conversationID, const std::string& callID,
                 std::shared_ptr<catchupMark> mark);
// The phone says the answers of these tool calls were said.
void catchupSaid(Daemon& d, const std::string& conversationID, const std::vector<std::string>& callIDs);
void catchupApply(Daemon& d, const std::string& conversationID, const catchupMark& mark);
// Records a dive into one session and returns its briefings in the
// backlog, digested ones too, in backlog order.
std::vector<protocol::BacklogItem> catchupDive(Daemon& d, const std::string& conversationID,
                                               const std::string& callID, const std::string& tool,
                                               const std::string& sessionID);
// The session the code tool takes as meant (the dive's note).
void liveCodeNoteSession(Daemon& d, const std::string& conversationID, const std::string& sessionID);

// ----- the catch-up: catchup.cpp

json::Value whatsNew(Daemon& d, const std::string& conversationID, const std::string& callID);

// ----- the stage: stage.cpp

json::Value showSession(Daemon& d, const std::string& conversationID, const std::string& callID,
                        const std::string& session);
// The app connection that carries the call, or none.
std::shared_ptr<hubClient> liveCallClient(Daemon& d, const std::string& conversationID);
// A briefing scene trimmed for the stage: none when nothing is left to
// show; `changed` when the decision card was taken out or nothing is left.
std::pair<std::optional<json::Value>, bool> liveStageScene(json::Value doc);
const json::Value* findDecision(const json::Value& node);
void pruneDecision(json::Value& node);
bool realChoice(const json::Value& decision);
bool phrasedAsQuestion(std::string_view text);

}  // namespace pellora::daemon
