// The things to learn: gaps the persona notes during voice calls, kept in
// learn.json. learnState has one lock, held across matching, changing and
// saving the list and never together with the call state's `mu`; nothing
// outside (gh, the hub) is called under it. The matching and wording
// functions are pure and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/flow.h"

namespace pellora::daemon {

class Daemon;

// What a note changed, so that the same call can take it back.
struct learnUndo {
  std::string id;
  bool created = false;
  base::Time at;
  std::string state;
  base::Time decided;
};

struct learnState {
  std::mutex mu;
  bool loaded = false;
  // learn.json exists but could not be read or moved aside: saving would
  // overwrite what it holds, so saves are refused for the process's life.
  std::string unsaveable;
  std::vector<std::shared_ptr<protocol::LearnEntry>> entries;  // creation order
  std::map<std::string, learnUndo, std::less<>> last;          // by conversation id
  // The clock of notes and take-backs; empty: the wall clock. Set before use.
  std::function<base::Time()> clock;
  // How long one filing's gh may run; tests shorten it before use.
  base::Duration fileLimit = base::seconds(45);

  base::Time now() const { return clock ? clock() : base::Time::Now(); }
};

// What a call notes about a gap (the tool's arguments, with `ID` for the
// approve and dismiss tools).
struct learnNote {
  std::string Words;
  std::string Expected;
  std::string Ability;
  std::string Session;
  std::string Context;
  std::string ID;
};

using learnEntries = std::vector<std::shared_ptr<protocol::LearnEntry>>;
using learnTokenSet = std::vector<std::string>;  // sorted, distinct

std::string learnStem(std::string_view word);
learnTokenSet learnTokens(std::string_view text);
// The entry a note with this ability and expectation repeats, or null.
std::shared_ptr<protocol::LearnEntry> learnMatch(const learnEntries& entries, std::string_view ability,
                                                 std::string_view expected);
// The entry `ref` names by id (any state) or by words (pending ones), or null.
std::shared_ptr<protocol::LearnEntry> learnFind(const learnEntries& entries, std::string_view ref);

// The issue's title and body.
std::string learnTitle(const protocol::LearnEntry& entry);
std::string learnBody(const protocol::LearnEntry& entry);

// The entries' order for listing: higher count first, then later last
// noting, then creation order.
void learnSort(std::vector<protocol::LearnEntry>& entries);
// The apps' selection out of every entry in list order: pending ones, then
// approved ones decided less than 72 hours before `now`, at most 30.
std::vector<protocol::LearnEntry> learnWireFrom(std::vector<protocol::LearnEntry> pending,
                                                std::vector<protocol::LearnEntry> approved, base::Time now);

// Reads learn.json into the state once; writes the whole list. The caller
// holds the state's lock.
void learnLoad(Daemon& d, learnState& st);
base::Status learnSave(Daemon& d, learnState& st);

// The list operations (the list's lock taken inside, released before any
// outside command, send or log that may block).
base::Result<std::pair<protocol::LearnEntry, bool>> learnAdd(Daemon& d, const learnNote& note,
                                                             const std::string& conversationID,
                                                             const std::vector<std::string>& heard);
std::pair<std::string, bool> learnForget(Daemon& d, const std::string& conversationID);
std::pair<protocol::LearnEntry, base::Status> learnDismiss(Daemon& d, std::string_view query);
std::pair<protocol::LearnEntry, base::Status> learnApprove(Daemon& d, const base::Context& ctx,
                                                           std::string_view query);
// The repository and label to file with, or the refusal.
base::Result<std::pair<std::string, std::string>> learnRepo(Daemon& d);
// Runs gh for one entry: the issue's number and address.
base::Result<std::pair<int, std::string>> learnFileIssue(Daemon& d, const base::Context& ctx,
                                                         const protocol::LearnEntry& entry);

}  // namespace pellora::daemon
