// What the daemon keeps about the backlog beyond the store: the playback
// of waiting briefings (one at a time by timer, or one digest), the digest
// made ahead with its one current job and one-entry cache, the backlog audio
// out to the apps, the queues of model sorting and speech made ahead, and
// the spoken clear question. The fields of backlogState are guarded by
// Daemon::mu (held only for short reads and writes, never while the store,
// the hub, the queue or a model is called); the two queues are channels and
// `clearing` keeps a lock of its own. Timers are stopped without waiting:
// a body that already runs re-checks the state under Daemon::mu.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "protocol/backlog.h"

namespace pellora::daemon {

struct hubClient;
class briefSceneState;  // briefscenes/briefscenes.h
struct flow;            // flows/flow.h

inline constexpr std::size_t kSortQueue = 64;
inline constexpr std::size_t kPresynthQueue = 32;

// One making of the digest of a waiting set, shared by its task and every
// caller waiting for it. `text`, `audio`, `audioType` and `err` are written
// by the job's task alone and read by others only after `done` fired.
struct digestJob {
  std::string key;
  std::vector<protocol::BacklogItem> items;
  base::Time started;       // zero for a job made from the cache
  base::Context scope = base::Context::Background();  // cancelled to abandon the job
  int waiters = 0;          // under Daemon::mu
  base::Signal done;
  std::string text;
  std::vector<std::uint8_t> audio;
  std::string audioType;
  std::optional<base::Error> err;
};

// The last digest finished for an unchanged waiting set.
struct backlogDigestCache {
  std::string text;
  std::string itemKey;
  std::vector<std::uint8_t> audio;
  std::string audioType;
};

// Backlog audio out to the apps: one briefing taken off the store, or a
// digest whose briefings stay waiting until it is heard.
struct backlogInFlight {
  std::string queueID;
  std::optional<protocol::BacklogItem> item;
  std::optional<std::vector<std::string>> digest;
  base::Time until;  // zero until the audio went out
  std::string audioID;
  bool marked = false;
  bool heard = false;
  std::set<const hubClient*> sentTo;
};

// The spoken clear question waiting for its answer.
struct clearAsk {
  std::mutex mu;
  std::optional<std::vector<std::string>> ids;
  base::Time at;
  std::shared_ptr<flow> held;  // the flow interrupted to ask; null for none
};

struct backlogState {
  // Playback.
  bool playbackActive = false;
  std::uint64_t playGen = 0;
  std::optional<base::Timer> nextTimer;
  bool digestPlayWaiting = false;
  // The digest made ahead.
  std::optional<base::Timer> digestAheadTimer;
  std::shared_ptr<digestJob> job;
  std::optional<backlogDigestCache> cachedDigest;
  // Audio out, by queue id: every line spoken from the backlog has its own
  // record, put back on its own events.
  std::map<std::string, std::shared_ptr<backlogInFlight>> inFlight;
  std::shared_ptr<backlogInFlight> digestOut;
  std::optional<base::Timer> notHeardTimer;  // the digest out's

  base::Chan<protocol::BacklogItem> sorting{kSortQueue};
  base::Chan<protocol::BacklogItem> presynth{kPresynthQueue};
  clearAsk clearing;

  // The kept briefings' scenes (briefscenes/briefscenes.h): made once, on
  // first use while briefing scenes are on, and guarded by their own lock,
  // not by Daemon::mu.
  std::unique_ptr<briefSceneState> scenes;
  std::once_flag scenesOnce;
};

// The waiting set's key: the ids in order, joined by ",".
std::string backlogItemKey(const std::vector<protocol::BacklogItem>& items);

// Whether the model sorter should label a record with first-guess traits.
bool needsModel(const protocol::BacklogItem& item);
// A briefing's label: its identity's name, else its project.
std::string itemLabel(const protocol::BacklogItem& item);
// ", short <n>s", or "" without a short form.
std::string shortNote(const protocol::BriefingTraits& traits);
// The problems of a model's answer (empty: all accepted), and the traits
// with every accepted part applied and `refined` set.
struct sortJudgement {
  protocol::BriefingTraits traits;
  std::vector<std::string> problems;
};
sortJudgement judgeSort(const protocol::BacklogItem& item, const std::vector<std::string>& offered,
                        bool wantShort, const std::string& kind, const std::string& quote, const std::string& gist,
                        const std::string& shortForm);
// The kinds offered to the sorter for a record.
std::vector<std::string> offeredKinds(const protocol::BacklogItem& item);

// Spoken numbers and the clear wording.
std::string numberWord(int n);
std::string needYouWords(int n, bool asking);
std::string clearQuestion(int waiting, int needYou);
std::string clearedWords(int cleared, int needYou);
std::string clearScreenWords(int waiting, int needYou);
std::string clearCountSaid(int cleared, int needYou);
// The utterance as a plain command (lower case, typographic apostrophes
// made plain, no punctuation, leading fillers and a trailing " please"
// gone), or "" past six words.
std::string plainCommand(std::string_view text);
// The same normal form with a word limit of its own; with `cut` false, the
// leading fillers and the trailing " please" stay.
std::string spokenCommand(std::string_view text, bool cut, int maxWords);

}  // namespace pellora::daemon
