// Flow, rollup and learn-list records: the app's picture of the flow that
// plays (a walkthrough, a rollup of waiting briefings), the controls that
// steer it and the rollup, and the list of things to learn that voice calls
// collect. Plain values: a record is safe to copy between threads; one object
// is not for concurrent writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// A place in a flow.
struct FlowMark {
  int part = 0;
  int stop = 0;  // the walkthrough stop
  std::string group;
  int sentence = 0;  // within the part
  int word = 0;      // within the part
};

// A group of parts, for a table of contents.
struct FlowGroup {
  std::string id;
  std::string label;
  int part = 0;  // its first part
};

// Something drafted during a flow: a review comment, a reply to a session,
// an issue, a note to remember.
struct FlowDraft {
  std::string id;
  std::string kind;
  std::string state;  // such as "draft" or "discarded"
  bool asking = false;  // it waits for the user's decision now
  std::string path;
  int line = 0;
  int stop = 0;
  std::string title;
  std::string text;
  std::string target;  // where it would be sent
  std::string url;     // where it went, once posted
  std::string error;   // why posting failed
  std::string briefing_id;
  std::string option;
  std::string as;  // the form it is posted as
};

// Daemon to app, "flow": the state of the current flow.
struct FlowEvent {
  std::string type{kTypeFlow};
  std::string flow_id;
  std::string kind;
  std::string title;
  std::string state;  // such as "playing", "paused", "held", "stopped" or "done"
  int gen = 0;        // grows whenever the plan changes
  FlowMark at;
  int parts = 0;
  bool planned = false;
  std::optional<FlowMark> bookmark;  // a place to return to after a detour
  std::vector<FlowGroup> groups;
  double rate = 0;  // the speaking rate
  bool can_back = false;
  bool can_next = false;
  bool can_more = false;
  std::vector<std::string> later;
  int showing = 0;
  std::vector<std::string> symbols;
  std::string heard_by;
  std::vector<FlowDraft> drafts;
  std::vector<std::string> actions;
  std::vector<std::string> dropped;
};

// App to daemon, "flow_control", and the body of POST /flow/control: steer
// the flow. `action` is one of "ask", "back", "jump", "next", "skip", "stop",
// "pause", "resume", "define", "faster", "slower", "explain", "interrupt",
// or, on the draft named by `draft`, "edit", "keep", "post", "discard",
// "flag", "issue", "approve", "post_all", "remember", "ask_session".
struct FlowControl {
  std::string type{kTypeFlowControl};
  std::string flow_id;
  std::string action;
  std::string audio_id;  // the audio the app was playing
  int word = 0;          // the word it had reached
  bool local = false;    // the app has already done it locally
  std::string target;
  std::optional<int> part;  // nullopt when not given; 0 is a valid part
  int stop = 0;
  int line = 0;
  std::string symbol;
  std::string text;
  std::string draft;
};

// App to daemon, "rollup_action": act on the rollup of waiting briefings.
// `action` is one of "more", "only", "open", "play", "rest", "clear",
// "close", "later", "answer", "expand", "open_at" and "collapse".
struct RollupAction {
  std::string type{kTypeRollupAction};
  std::string action;
  std::vector<std::string> briefing_ids;
  std::string session_id;
  std::string via;
  std::string option;  // the briefing option chosen, for "answer"
};

// One occasion on which a missing ability came up.
struct LearnSaid {
  std::string words;
  std::string expected;
  std::string session;
  std::string context;
  std::vector<std::string> heard;  // other ways the words were heard
  std::string conversation_id;     // the voice call it came from
  base::Time at;
};

// An ability the system lacked.
struct LearnEntry {
  std::string id;
  std::string state;  // "pending", "approved" or "dismissed"
  std::string ability;
  std::string expected;
  std::vector<LearnSaid> said;
  int count = 0;
  base::Time first_at;
  base::Time last_at;
  int issue = 0;  // the number of the issue filed for it
  std::string issue_url;
  bool filing = false;  // it is being filed now
  std::string error;    // why filing failed
  base::Time decided_at;
};

// Daemon to app, "learn": the list of things to learn changed.
struct Learn {
  std::string type{kTypeLearn};
  std::vector<LearnEntry> entries;  // written as [] when empty
  int pending = 0;
};

// App to daemon, "learn_control": "approve" (file it) or "dismiss" an entry.
struct LearnControl {
  std::string type{kTypeLearnControl};
  std::string action;
  std::string id;
};

void to_json(json::Value& j, const FlowMark& v);
void from_json(json::Reader& r, FlowMark& v);
void to_json(json::Value& j, const FlowGroup& v);
void from_json(json::Reader& r, FlowGroup& v);
void to_json(json::Value& j, const FlowDraft& v);
void from_json(json::Reader& r, FlowDraft& v);
void to_json(json::Value& j, const FlowEvent& v);
void from_json(json::Reader& r, FlowEvent& v);
void to_json(json::Value& j, const FlowControl& v);
void from_json(json::Reader& r, FlowControl& v);
void to_json(json::Value& j, const RollupAction& v);
void from_json(json::Reader& r, RollupAction& v);
void to_json(json::Value& j, const LearnSaid& v);
void from_json(json::Reader& r, LearnSaid& v);
void to_json(json::Value& j, const LearnEntry& v);
void from_json(json::Reader& r, LearnEntry& v);
void to_json(json::Value& j, const Learn& v);
void from_json(json::Reader& r, Learn& v);
void to_json(json::Value& j, const LearnControl& v);
void from_json(json::Reader& r, LearnControl& v);

}  // namespace pellora::protocol
