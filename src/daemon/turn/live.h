// Briefings spoken live to the attending apps, tracked by briefing id from
// the moment their speech is queued until an app reports one heard. A
// briefing nobody can hear any more is retained: it goes to the backlog
// with its audio and stays in the table, so that a late heard report still
// takes it off. The Daemon's methods in turn/live.cpp do the work; this is
// their table. Thread-safe through `mu`, a leaf lock: nothing under it logs,
// keeps a briefing, or takes the hub's or the daemon's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/timer.h"
#include "protocol/session.h"
#include "registry/registry.h"

namespace pellora::daemon {

struct hubClient;

// One briefing spoken live.
struct liveBriefing {
  std::string id;
  std::string audioID;  // empty until the audio went out
  registry::Session session;
  protocol::Answer answer;
  std::string text;
  std::vector<std::shared_ptr<hubClient>> sentTo;  // apps that stated attending when it went out
  base::Time until;                                // end of the wait for a heard report
  base::Duration waited{};                         // that wait as it stood when the audio went out
  std::string sentSummary;                         // every app's description at sending
  std::vector<std::uint8_t> audio;                 // from sending (or audio ready) until retained
  std::string audioType;
  bool sent = false;      // the audio went out with tracking
  bool retained = false;  // went to the backlog; never cleared
  // Retained by trimming before its audio came: audio that comes later is
  // kept with it rather than sent untracked. The table's cap never takes
  // an entry out while this is set.
  bool awaitsAudio = false;
  // A counting heard report took it out of the table; it is then never
  // retained, and a retained one not yet stored is taken off once stored.
  bool heard = false;
  std::string heardOn;  // the app that reported it, for the log
  bool stored = false;  // retained, and handed to the backlog
  base::Timer timer;  // the not-heard timer, armed when the audio went out
  base::Time created;
};

using liveEntry = std::shared_ptr<liveBriefing>;

// The live table and the end of the live audio sent so far.
struct liveBriefings {
  // Entries kept before the oldest sent or retained ones leave.
  static constexpr std::size_t kMaxEntries = 16;

  std::mutex mu;
  std::map<std::string, liveEntry> table;  // briefing id -> entry
  base::Time liveTail;                     // when the live audio sent so far ends; only moves on
  bool stopped = false;                    // shut-down: no timer is armed or runs from now on
  int running = 0;                         // not-heard timers running now
  std::condition_variable timersEnded;     // on mu: `running` fell to zero
};

}  // namespace pellora::daemon
