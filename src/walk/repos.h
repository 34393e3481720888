// walk::RepoIndex: the GitHub repositories ("owner/name") the user can reach,
// listed with `gh` and the local clones' remotes in a background load, and
// the matching of a heard repository name against them (RepoMatch).
// Thread-safe: any number of threads may ask and match at once; at most one
// load runs at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/runner.h"

namespace pellora::walk {

// The outcome of matching a heard repository name.
struct RepoMatch {
  std::string Heard;
  std::string Repo;        // settled: owner/name
  bool Verbatim = false;   // Repo taken as said, not found in the index
  std::vector<std::string> Candidates;  // several fit equally well
  std::vector<std::string> Close;       // nothing fits: near names, nearest first
  bool Unindexed = false;  // the index was empty

  // The spoken error of an unsettled match; none when Repo is set.
  std::optional<base::Error> Err() const;
  // What was tried, for logs and error texts.
  std::string Tried() const;
};

// One index entry prepared for matching.
struct repoKeys {
  std::string repo, owner, name, full;
};

class RepoIndex {
 public:
  catchup::Runner Run;
  std::function<std::vector<std::string>()> Local;  // may be empty
  base::Duration Every{};  // zero or less: 1 hour
  base::Duration Retry{};  // zero or less: 5 minutes
  std::function<base::Time()> Now;  // may be empty: the system clock
  std::optional<base::LogFunc> Logf;
  // How long a first asker waits for a load, and how long a load may run.
  base::Duration AskWait = std::chrono::seconds(15);
  base::Duration LoadLimit = std::chrono::seconds(45);

  RepoIndex() = default;
  RepoIndex(const RepoIndex&) = delete;
  RepoIndex& operator=(const RepoIndex&) = delete;
  // Stops a load still running and waits for it.
  ~RepoIndex();

  using List = std::shared_ptr<const std::vector<std::string>>;

  // The current list, after starting or waiting for a load. Never null.
  List Repos(const base::Context& ctx);
  // Loads finished so far.
  int Reads() const;

  RepoMatch Find(const base::Context& ctx, std::string_view heard, const std::vector<std::string>& hints);
  RepoMatch Named(const base::Context& ctx, std::string_view sentence);

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  base::Time now() const;
  void load(std::shared_ptr<Signal> done);

  mutable std::mutex mu_;
  List repos_ = std::make_shared<const std::vector<std::string>>();
  base::Time at_;
  base::Time tried_;
  std::shared_ptr<Signal> loading_;
  int reads_ = 0;
  std::thread loader_;
  base::Context stop_ = base::Context::Background().WithCancel();
};

// Null-safe forms: an absent index behaves as an empty one.
RepoIndex::List Repos(RepoIndex* index, const base::Context& ctx);
int Reads(const RepoIndex* index);
RepoMatch Find(RepoIndex* index, const base::Context& ctx, std::string_view heard,
               const std::vector<std::string>& hints);
RepoMatch Named(RepoIndex* index, const base::Context& ctx, std::string_view sentence);

// Matches a heard name against a list of repositories (sorted by bytes).
RepoMatch findHeard(const std::vector<std::string>& list, std::string_view heard,
                    const std::vector<std::string>& hints);
// Whether a heard owner sounds like an indexed one (both normalised).
bool ownerSounds(std::string_view h, std::string_view o);
// Levenshtein distance over bytes.
int editDistance(std::string_view a, std::string_view b);
// At most three near names, nearest first.
std::vector<std::string> closeRepos(const std::vector<repoKeys>& keys, std::string_view heard,
                                    const std::vector<std::string>& hints);
// The directory gh runs in: $TMPDIR, or "/tmp" when that is empty.
std::string ghDir();

}  // namespace pellora::walk
