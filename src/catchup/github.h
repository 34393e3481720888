// The pull-request record of gh's JSON replies and its checks word, shared
// by the GitHub readers and the project glances. Pure: thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "json/fwd.h"

namespace pellora::catchup {

struct ghCheck {
  std::string Conclusion;
  std::string State;
  std::string Status;
};

// One pull request as `gh pr list --json` gives it.
struct ghPR {
  int Number = 0;
  std::string Title;
  bool IsDraft = false;
  std::string ReviewDecision;
  std::string HeadRefName;
  base::Time UpdatedAt;
  base::Time MergedAt;
  std::string URL;
  std::string AuthorLogin;  // author.login
  std::vector<ghCheck> StatusCheckRollup;
};
void from_json(json::Reader& r, ghCheck& v);
void from_json(json::Reader& r, ghPR& v);

// "failing", "pending", "passing", or "" without checks.
std::string checks(const ghPR& pr);

}  // namespace pellora::catchup
