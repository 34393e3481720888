// The rollup: the flow that briefs the user, on the phone, over every
// briefing still waiting in the backlog. Its host (`rollupHost`) is the
// flow's content provider: the script that turns the waiting briefings into
// parts, the speakers and makers those parts run when the engine reaches
// them, the answer to a question put in the middle, and the plan described
// to the routing model. `rollupState` keeps the daemon's rollup lines made
// ahead.
//
// Thread-safety: rollupHost::mu guards every host field below it; it is
// taken only around reads and writes of those fields, after the flow lock
// when both are needed, and never held while calling into the flow engine,
// the speech queue, the backlog or the model. rollupState::mu guards
// `ahead` and is a leaf lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/flows/flow.h"
#include "protocol/backlog.h"

namespace pellora::daemon {

class Daemon;
struct hubClient;
struct lineScene;

// A rollup line synthesised ahead.
struct preparedLine {
  std::vector<std::uint8_t> audio;
  std::string audioType;
};

// The daemon's rollup lines made ahead (Daemon::rollups).
struct rollupState {
  std::mutex mu;
  // Voice, one byte 0, and the exact text the speech engine reads.
  std::map<std::string, preparedLine> ahead;
  bool preparing = false;
  bool again = false;
};

// The key of a line made ahead.
std::string preparedKey(const std::string& voice, const std::string& text);

// One line of the rollup handed to Daemon::sayFlowUtterance.
struct flowSay {
  std::string spoken;   // what the speech engine reads
  std::string session;  // "pellora" for the persona's lines
  std::string project;
  std::string turn;
  base::Time ts;
  std::string display;  // what the apps show
  bool needsInput = false;
  protocol::Identity identity;
  std::shared_ptr<lineScene> scene;  // null for none
  std::vector<std::uint8_t> audio;   // made ahead; empty: the engine synthesises
  std::string audioType;
  std::optional<flowTag> tag;
  std::string label;  // the speech queue's label
};

// The open rollup's state, one per rollup flow; the flow holds it as its
// host, and it refers back to its flow weakly.
class rollupHost : public flowHost, public flowDescribe, public std::enable_shared_from_this<rollupHost> {
 public:
  rollupHost(Daemon& d, std::shared_ptr<hubClient> asker, std::string via)
      : d(d), asker(std::move(asker)), via(std::move(via)) {}

  Daemon& d;
  std::weak_ptr<daemon::flow> flow;   // set right after the flow opens
  const std::shared_ptr<hubClient> asker;  // may be null; it alone gets nothing_to_play
  const std::string via;                   // how it was asked for, as given

  std::mutex mu;
  std::vector<std::string> order;                      // briefing ids in the order started with
  std::map<std::string, protocol::BacklogItem> items;  // the last copy seen of each briefing
  std::set<std::string> heard;                         // heard to the end in this rollup
  std::set<std::string> later;                         // left for later
  std::int64_t stops = 0;                              // "group" and "briefing" parts numbered
  base::SteadyTime started;                            // when the start passed its checks
  bool firstWordLogged = false;
  std::int64_t restAt = 0;  // the first part a later replan may replace
  bool restHolds = false;
  bool grouped = false;         // a big backlog: the quieter ones summed up
  std::set<std::string> full;   // told in full even when grouped
  std::set<std::string> summed; // their group line was queued
  bool audienceLeft = false;    // ended because nobody was left to hear it

  // --- the flow host
  std::pair<flowAnswer, base::Status> answer(const base::Context& ctx, const flowQuestion& question,
                                             const std::vector<flowPart>& parts) override;
  std::string bridge(const base::Context&, const flowPart&, std::int64_t, const std::vector<flowExchange>&) override {
    return "";
  }
  std::string plugin() override { return "rollup"; }
  std::string describe() override;

  // --- the script (flows/rollupscript.cpp)

  // The parts for `briefings` in the order to tell them, after a briefing
  // of tier `after` (0: none), opening with the overview when asked.
  std::vector<flowPart> script(const std::vector<protocol::BacklogItem>& briefings, bool opening, int after);
  // The same, each part handed to `emit` as soon as it is made (without
  // the host's lock), so that the first can be spoken while the rest are
  // still being made.
  void scriptInto(const std::vector<protocol::BacklogItem>& briefings, bool opening, int after,
                  const std::function<void(flowPart)>& emit);
  // The phone's list of sessions in the rollup, one per session in the
  // order of its first part.
  std::vector<protocol::FlowGroup> groups(const std::vector<flowPart>& parts);
  // Logs, once per rollup, how long the first line took to be queued.
  void noteFirstLine(const std::string& text, bool prepared);

  // The part speakers and makers.
  std::vector<std::string> speakPellora(bool record, const std::string& text, const sceneDoc& scene,
                                        const flowLine& line);
  std::vector<std::string> speakGroup(const std::vector<protocol::BacklogItem>& group, const std::string& text,
                                      const sceneDoc& scene, const flowLine& line);
  std::vector<std::string> speakBriefing(const std::string& id, const std::string& text, const sceneDoc& scene,
                                         const flowLine& line);
  std::pair<std::string, sceneDoc> makeBriefing(const std::string& id);
  std::pair<std::string, sceneDoc> makeEnding();
};

// The answer to a question put before any briefing was told, or to an
// empty one: no model call.
inline constexpr const char* kRollupNothingToAnswer =
    "I can only tell you what the briefings said. Tap one to hear it again.";

// The client that spoke an utterance when it plays rollups, else null.
std::shared_ptr<hubClient> utteranceClient(const std::shared_ptr<hubClient>& client);

}  // namespace pellora::daemon
