// Test support: Claude Code transcripts of 2000 bytes or more for one
// project, in a temporary folder. Used from one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "catchup/gitfixture_testing.h"
#include "claude/past.h"

namespace pellora::catchup::testing {

// Claude Code transcripts of 2000 bytes or more for one project.
class Transcripts {
 public:
  explicit Transcripts(const std::string& project) : project_(project) {
    folder_ = base::Join(fx_.Path("projects"), claude::EncodeProjectDir(project));
    EXPECT_TRUE(base::MkdirAll(folder_, 0700));
  }
  std::string Root() const { return fx_.Path("projects"); }
  // A session whose last turn asked `ask` and answered `answer`, modified
  // at `when`.
  void Put(const std::string& id, const std::string& first, const std::string& ask, const std::string& answer,
           base::Time when, const std::string& entrypoint = "cli") {
    std::string body = user(id, first, entrypoint) + assistant(id, "Looked.") + user(id, ask, entrypoint);
    body += assistant(id, answer);
    while (body.size() < 2000) body += base::Sprintf(R"({"type":"system","subtype":"x","content":%q})", std::string(100, 'x')) + "\n";
    const std::string path = base::Join(folder_, id + ".jsonl");
    EXPECT_TRUE(base::WriteFile(path, body, 0600));
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = when.Unix();
    times[0].tv_usec = times[1].tv_usec = 0;
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
  }

 private:
  std::string user(const std::string& id, const std::string& text, const std::string& entrypoint) const {
    return base::Sprintf(
               R"({"type":"user","sessionId":%q,"cwd":%q,"gitBranch":"feat","entrypoint":%q,"uuid":"u%d",)"
               R"("message":{"role":"user","content":%q}})",
               id, project_, entrypoint, ++n_, text) +
           "\n";
  }
  std::string assistant(const std::string& id, const std::string& text) const {
    return base::Sprintf(R"({"type":"assistant","sessionId":%q,"cwd":%q,"uuid":"a%d",)"
                         R"("message":{"role":"assistant","content":[{"type":"text","text":%q}]}})",
                         id, project_, ++n_, text) +
           "\n";
  }
  Fixture fx_;
  std::string project_, folder_;
  mutable int n_ = 0;
};

}  // namespace pellora::catchup::testing
