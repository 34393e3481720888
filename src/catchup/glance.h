// Project glances: the one-line state of each project for the overview
// across projects, its tags and the facts text the overview model reads.
// Tags and GlanceFacts are pure: thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {

// A local project: its name and its repository root.
struct ProjectRef {
  std::string Name;
  std::string Dir;
};

struct Glance {
  std::string Name;
  std::string Dir;
  std::string Repo;
  base::Time LastActivity;  // newest commit, changed file or session transcript
  std::string LastCommit;   // subject of the newest commit on any ref
  int OpenPRs = 0;
  int FailingPRs = 0;
  int Unmerged = 0;
  int WIP = 0;
  int Issues = 0;
  int QAOpen = 0;
  int BugIssues = 0;
  std::string LastSession;  // its title, else its first prompt
  base::Time SessionWhen;
  bool Missing = false;  // a GitHub listing failed

  // At most four chips: quiet, pull requests, branches, uncommitted, QA.
  std::vector<Tag> Tags(base::Time now) const;
};

// The overview model's text about the glances, in the order given.
std::string GlanceFacts(base::Time now, const std::vector<Glance>& glances);

}  // namespace pellora::catchup
