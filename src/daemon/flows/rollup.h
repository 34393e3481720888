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
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/flows/flow.h"
#include "protocol/backlog.h"
#include "push/push.h"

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

// Rollups of this many briefings or more sum the quieter ones up.
inline constexpr std::size_t kRollupGroupAt = 20;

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

// The card of an asking briefing stays up this long after it was heard to
// the end, and at most this long when no report of it being heard comes.
inline constexpr base::Duration kRollupCardStays = std::chrono::seconds(7);
inline constexpr base::Duration kRollupCardAtMost = std::chrono::seconds(90);
// A draft read back waits this long for its yes or no.
inline constexpr base::Duration kRollupReadBackFor = std::chrono::seconds(180);

// One answer drafted inside the rollup: the wire draft and what never goes
// to the apps. Guarded by its rollup's rollupAnswers::mu.
struct rollupAnswer : protocol::FlowDraft {
  std::string session;   // the agent session the answered briefing came from
  std::string request;   // the permission prompt's request id, for a verdict
  std::string question;  // the question prompt's id, for a question's answer
  base::Time created;
  bool sending = false;  // a delivery of it is under way
};

// The answers drafted inside one rollup and the hold while a question it
// asked waits. `mu` (the answers lock) guards every field and every field
// of every draft in `list`; it is never held with the host's or the
// daemon's lock.
struct rollupAnswers {
  std::mutex mu;
  std::int64_t seq = 0;                              // the last draft number handed out
  std::vector<std::shared_ptr<rollupAnswer>> list;  // every draft, in the order made
  std::string asking;                                // the draft read back, waiting for yes or no
  base::SteadyTime askedAt;
  bool resume = false;   // resume the rollup once the read-back is settled
  std::string holdItem;  // the asking briefing whose question holds the rollup
  std::int64_t holdGen = 0;
  base::SteadyTime holdSince;
  base::SteadyTime holdUntil;  // zero until that briefing was heard to the end
  // The hold's two windows; tests shorten them.
  base::Duration cardStays = kRollupCardStays;
  base::Duration cardAtMost = kRollupCardAtMost;
};

// The open rollup's state, one per rollup flow; the flow holds it as its
// host, and it refers back to its flow weakly.
class rollupHost : public flowHost,
                   public flowDescribe,
                   public flowGate,
                   public flowDrafts,
                   public flowHeard,
                   public flowEnding,
                   public flowMore,
                   public flowLater,
                   public std::enable_shared_from_this<rollupHost> {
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
  // The push alert of each briefing joined into the playing rollup instead
  // of being pushed; absent until the first joins.
  std::optional<std::map<std::string, push::Alert>> joined;
  // --- fields of the joins, steering, heard parts and the end (each area
  // adds its own below its own line)
  // joins (rollupjoin.cpp):
  // Held across one late arrival's whole replan, so that each plans from
  // the one before it; taken before the flow lock and `mu`, never under them.
  std::mutex joinMu;
  // steering (rollupsteer.cpp):
  // heard parts, actions and the end (rollupheard.cpp, rollupend.cpp):

  rollupAnswers answers;  // its own lock: not guarded by `mu`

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

  // --- replanning (flows/rollupreplan.cpp)

  // The briefings still to be told, as the backlog has them now: every id of
  // `first` (each once, taken as it is), then those of `order` not in
  // `skip`, heard, left for later or summed up; ids no longer waiting are
  // dropped. Takes the host's lock itself.
  std::vector<protocol::BacklogItem> remaining(const std::vector<std::string>& first,
                                               const std::set<std::string>& skip);
  // The tier (1 to 4) of a briefing the rollup knows; 3 for one it does not.
  int tierOf(const std::string& id);
  // The common end of every replan: the parts before `cut` stay, the rest is
  // the script of what remains (`first` at its head) after tier `tier`,
  // handed to the engine with `reason`, and the phone's groups follow.
  // Never called with the host's lock held.
  void replanFrom(std::int64_t cut, const std::vector<flowPart>& parts, const std::vector<std::string>& first,
                  int tier, const std::string& reason);
  // The tier of the last part before `cut` that names a briefing; 0 for none.
  int carriedTier(std::int64_t cut, const std::vector<flowPart>& parts);
  // What a replan from `cut` must not tell again: the `Item` of every part before it.
  static std::set<std::string> itemsBefore(std::int64_t cut, const std::vector<flowPart>& parts);
  // Hands a replan to the engine: `head`, then the script of `rest` after
  // tier `tier`, replace the parts from `cut` on, and the phone's groups
  // follow. Never called with the host's lock held.
  void handOn(std::int64_t cut, std::vector<flowPart> head, const std::vector<protocol::BacklogItem>& rest, int tier,
              const std::string& reason);
  void playNow(const std::vector<std::string>& ids, const std::string& via);
  void leaveForLater(const std::vector<std::string>& ids, const std::string& via);

  // --- starting at one briefing, the offer and late arrivals (flows/rollupjoin.cpp)

  // The offer part's line and scene; "" and no scene when nothing else waits.
  std::pair<std::string, sceneDoc> makeOffer();
  // Whether the rollup stands still before a part that holds.
  bool heldAtOffer();
  // Plans a briefing kept while the rollup plays into it (one join at a time).
  void join(const protocol::BacklogItem& item, const push::Alert& alert);

  // --- steering (flows/rollupsteer.cpp)

  // The briefings a spoken phrase names: their ids in planned order, the
  // label to say of them, and whether the phrase named any set at all.
  std::tuple<std::vector<std::string>, std::string, bool> targets(const std::string& phrase);
  std::string skip(const std::vector<std::string>& ids, const std::string& label, const std::string& via);
  std::string only(const std::vector<std::string>& ids, const std::string& label, const std::string& via);
  std::string more(const std::string& id, const std::string& via);
  std::string enough(const std::string& via);
  // Plans the rest again around the briefings `drop` picks out; the
  // acknowledgement put into the flow (made by `line` of what remains), or "".
  std::string replanAround(const std::function<bool(const std::string&)>& drop, const std::string& via,
                           const std::function<std::string(const std::vector<protocol::BacklogItem>&)>& line,
                           const std::string& reason);
  void replanWith(std::int64_t at, std::vector<flowPart> head, const std::string& reason);
  std::function<std::pair<std::string, sceneDoc>()> makeFull(const std::string& id);
  bool canMore(const std::vector<flowPart>& parts, std::int64_t current) override;
  std::vector<std::string> laterIDs() override;
  void resumeIfHeld(const std::string& via);

  // --- answers and the hold while a question waits (flows/rollupdrafts.cpp)

  bool holdBefore(std::int64_t next, const std::vector<flowPart>& parts, std::int64_t gen) override;
  std::pair<std::vector<protocol::FlowDraft>, std::vector<std::string>> draftsInfo() override;
  void askedQueued(const flowLine& line, const protocol::BacklogItem& item);
  void askedHeard(const std::string& id);
  void releaseHold(const std::string& id);
  std::shared_ptr<rollupAnswer> answeredWith(const std::string& briefingID);
  std::shared_ptr<rollupAnswer> answerDraft(const std::string& draftID);
  std::pair<protocol::BacklogItem, bool> itemAny(const std::string& id);
  void takeOff(const std::string& id, const std::string& how);
  void carryOn(const std::string& item, bool resume, const std::string& via);
  // The briefing a spoken choice of an answer button would answer now: the
  // one being told once a word of it was heard, else the last one told
  // before it; "" unless it asks and has no posted answer.
  std::string answerable();

  // --- heard parts and the end (flows/rollupheard.cpp, flows/rollupend.cpp)

  void partHeard(const std::shared_ptr<hubClient>& client, const flowPart& part, std::int64_t index) override;
  void flowEnded(const std::string& state) override;
};

// --- answers (flows/rollupdrafts.cpp, flows/rollupanswer.cpp,
// flows/rollupspoken.cpp)

// How an answer reaches the agent: `as` is "permission" (with `request`),
// "question" (with `question`) or "reply".
struct answerWay {
  std::string as;
  std::string request;
  std::string question;
};

// Whether an answer holds the agent back (no, not yet, later, ...).
bool isNegative(const std::string& text);
// Neither the draft's title nor its text holds the agent back.
bool answerStartsWork(const rollupAnswer& a);
// The sentence that reads a draft back, ending "Send it?".
std::string readBackAnswer(const rollupAnswer& a);
// The id of the answer button `text` picks (by position, by the words of
// its label, or, when `yesNo`, by a plain yes or no), or "".
std::string matchOption(const std::string& text, const std::vector<protocol::BriefingOption>& options, bool yesNo);

// The answer to a question put before any briefing was told, or to an
// empty one: no model call.
inline constexpr const char* kRollupNothingToAnswer =
    "I can only tell you what the briefings said. Tap one to hear it again.";

// How a rollup request came, as log lines and stop reasons write it: "-"
// for an empty via.
std::string viaOr(const std::string& via);

// The client that spoke an utterance when it plays rollups, else null.
std::shared_ptr<hubClient> utteranceClient(const std::shared_ptr<hubClient>& client);

// --- the end's spoken replies and the lines made ahead (flows/rollupend.cpp,
// flows/rollupahead.cpp)

// What a short spoken reply around the rollup asks for: the rest, or yes or
// no at a hold.
enum class rollupReply { none, rest, yes, no };
rollupReply rollupReplyTo(std::string_view text);

// One line a rollup started now would say, to be made ahead.
struct aheadLine {
  std::string voice;
  std::string text;  // exactly as the speaker will synthesise it
  std::string item;  // the briefing whose full line it is; "" for any other
};

}  // namespace pellora::daemon
