// Backlog records: a briefing that nobody heard (BacklogItem with its traits
// and answer buttons), the frames and local-API bodies about the backlog, and
// the ranking that gives the order of play. Plain values and pure functions:
// a record is safe to copy between threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"
#include "protocol/session.h"

namespace pellora::protocol {

// What the briefings subsystem and the model found out about a briefing.
// Embedded in BacklogItem: its members sit at the item's own level.
struct BriefingTraits {
  std::string kind;  // "question", "decision", "snag", "progress" or "done"
  std::string kind_from;  // "waiting", "wording", "needs_input" or "model"
  std::string kind_evidence;
  int urgency = 0;
  int rank = 0;  // place in the order of play from 1; 0 when not ranked
  std::string gist;
  int spoken_seconds = 0;
  std::string short_;  // "short" on the wire (a keyword in C++)
  int short_seconds = 0;
  bool refined = false;
};

// An answer button of a briefing.
struct BriefingOption {
  std::string id;
  std::string label;
  std::string detail;
  std::string reply;  // sent to the session when chosen
};

// One waiting briefing, as kept in backlog.json and sent to the apps. The
// traits are a base so that their members read as the item's own
// (item.kind), as the wire form has them.
struct BacklogItem : BriefingTraits {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string project;
  std::string cwd;
  Identity identity;
  std::string text;
  bool needs_input = false;
  base::Time ts;
  bool digested = false;  // a spoken digest has already covered it
  json::Value scene;      // the briefing's scene document; null when none
  std::vector<BriefingOption> options;
  bool muted = false;

  BriefingTraits& traits() { return *this; }
  const BriefingTraits& traits() const { return *this; }
};

// Daemon to app, "backlog": the whole backlog after any change.
struct Backlog {
  std::string type{kTypeBacklog};
  std::optional<std::vector<BacklogItem>> backlog;
};

// Daemon to app, "backlog_cleared": items were cleared unheard.
struct BacklogCleared {
  std::string type{kTypeBacklogCleared};
  std::optional<std::vector<std::string>> ids;
  std::string via;  // where the clearing came from, such as "cli"
};

// App to daemon, "backlog_play": play a waiting briefing; an empty item id
// plays the first in rank.
struct BacklogPlay {
  std::string type{kTypeBacklogPlay};
  std::string item_id;
};

// The body of POST /backlog/clear: empty ids clear all that wait.
struct ClearRequest {
  std::vector<std::string> ids;
  std::string via;
};

// The answer of GET and POST /backlog/clear.
struct ClearStatus {
  int waiting = 0;
  std::vector<std::string> ids;
  int cleared = 0;
  int need_you = 0;
  std::string said;
};

// The urgency of a briefing kind: decisions and questions 1, snags 2,
// progress 3, done 4, any other kind (none included) 0.
int KindUrgency(std::string_view kind);

// The tier of a briefing kind in the order of play: questions and
// decisions 1, snags 2, progress and any other kind 3, done 4.
int BacklogTier(std::string_view kind);

// A copy of `items` in the same order with `rank` set: digested items get 0,
// the others 1, 2, ... by tier, then by time (older first), ties keeping
// their order in the list.
std::vector<BacklogItem> RankBacklog(std::span<const BacklogItem> items);

void to_json(json::Value& j, const BriefingTraits& v);
void from_json(json::Reader& r, BriefingTraits& v);
void to_json(json::Value& j, const BriefingOption& v);
void from_json(json::Reader& r, BriefingOption& v);
void to_json(json::Value& j, const BacklogItem& v);
void from_json(json::Reader& r, BacklogItem& v);
void to_json(json::Value& j, const Backlog& v);
void from_json(json::Reader& r, Backlog& v);
void to_json(json::Value& j, const BacklogCleared& v);
void from_json(json::Reader& r, BacklogCleared& v);
void to_json(json::Value& j, const BacklogPlay& v);
void from_json(json::Reader& r, BacklogPlay& v);
void to_json(json::Value& j, const ClearRequest& v);
void from_json(json::Reader& r, ClearRequest& v);
void to_json(json::Value& j, const ClearStatus& v);
void from_json(json::Reader& r, ClearStatus& v);

}  // namespace pellora::protocol
