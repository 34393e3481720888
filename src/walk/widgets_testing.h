// Test support for walkthroughs of pull request 12 of acme/widgets, "Retry
// uploads when the network drops", which adds up/retry.go: what `gh pr
// view` and `gh pr diff` print for it, for the fake `gh` to answer.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>

namespace pellora::walk::testing {

// The pull request as `gh pr view --json` prints it: `additions` lines
// added to up/retry.go, its head commit `head`.
inline std::string RetryPullRequestView(int additions = 10,
                                        const std::string& head = "0000000000000000000000000000000000000002") {
  const nlohmann::ordered_json view = {{"number", 12},
                                       {"title", "Retry uploads when the network drops"},
                                       {"body", "Uploads give up too soon."},
                                       {"state", "OPEN"},
                                       {"isDraft", false},
                                       {"url", "https://github.com/acme/widgets/pull/12"},
                                       {"createdAt", "2026-01-02T12:00:00Z"},
                                       {"updatedAt", "2026-01-03T12:00:00Z"},
                                       {"mergedAt", nullptr},
                                       {"baseRefName", "main"},
                                       {"headRefName", "retry"},
                                       {"baseRefOid", "0000000000000000000000000000000000000001"},
                                       {"headRefOid", head},
                                       {"additions", additions},
                                       {"deletions", 0},
                                       {"author", {{"login", "ann"}}},
                                       {"files", nlohmann::ordered_json::array({{{"path", "up/retry.go"}}})},
                                       {"commits", nlohmann::ordered_json::array()},
                                       {"comments", nlohmann::ordered_json::array()},
                                       {"reviews", nlohmann::ordered_json::array()}};
  return view.dump();
}

// Its diff as `gh pr diff` prints it when the change adds up/retry.go as
// `source` (whole lines, each ending in a newline).
inline std::string RetryDiff(const std::string& source) {
  std::string lines;
  int n = 0;
  for (std::size_t at = 0, nl; (nl = source.find('\n', at)) != std::string::npos; at = nl + 1, ++n) {
    lines += "+" + source.substr(at, nl - at + 1);
  }
  return "diff --git a/up/retry.go b/up/retry.go\nnew file mode 100644\n--- /dev/null\n+++ b/up/retry.go\n"
         "@@ -0,0 +1," + std::to_string(n) + " @@\n" + lines;
}

// Its diff when up/retry.go is fifty lines, line 42 its two-second wait
// before the next try (where drafted comments are placed).
inline std::string RetryDiffWithWait() {
  std::string source;
  for (int i = 1; i <= 50; ++i) {
    source += i == 42 ? "\ttime.Sleep(2 * time.Second)\n" : "\t_ = send() // step " + std::to_string(i) + "\n";
  }
  return RetryDiff(source);
}

// Its diff as `gh pr diff` prints it: up/retry.go added, ten lines.
inline std::string RetryDiff() {
  std::string source = "package up\n\nfunc Retry(send func() error) error {\n";
  for (int i = 4; i <= 10; ++i) source += "\t_ = send() // attempt " + std::to_string(i) + "\n";
  return RetryDiff(source);
}

}  // namespace pellora::walk::testing
