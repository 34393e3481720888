// The call's code memory: the session each call last went into.
#include "daemon/call/code.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/call/call_testing.h"
#include "daemon/call/tools.h"

namespace pellora::daemon {
namespace {

// Works on the daemon's own memory, reached through liveCode, so the tests see just what
// liveCodeNoteSession wrote.
class CodeMemoryTest : public calltest::CallDaemonTest {
 protected:
  // Returns a copy made under the lock, so a test can compare or count it after the lock is gone.
  std::map<std::string, std::string, std::less<>> sessions() {
    liveCodeState& code = liveCode(*d);
    std::lock_guard lock(code.mu);
    return code.session;
  }
};

TEST_F(CodeMemoryTest, KeepsTheLastSessionOfEachCall) {
  Start();
  // An empty id on either side returns before the memory is touched.
  liveCodeNoteSession(*d, "", "s1");
  liveCodeNoteSession(*d, "c1", "");
  EXPECT_TRUE(sessions().empty());

  // A later session replaces the call's earlier one, c1 going from s1 to s3, while an empty
  // session leaves c2 at s2.
  liveCodeNoteSession(*d, "c1", "s1");
  liveCodeNoteSession(*d, "c2", "s2");
  liveCodeNoteSession(*d, "c1", "s3");
  liveCodeNoteSession(*d, "c2", "");
  EXPECT_EQ(sessions(), (std::map<std::string, std::string, std::less<>>{{"c1", "s3"}, {"c2", "s2"}}));
}

TEST_F(CodeMemoryTest, FirstCallersThatRaceShareOneMemory) {
  Start();
  constexpr int kCallers = 8;
  // Sized up front so that each thread writes its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<liveCodeState*> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      liveCodeNoteSession(*d, "c" + std::to_string(i), "s");
      got[i] = &liveCode(*d);
    });
  }
  for (auto& t : callers) t.join();
  for (auto* one : got) EXPECT_EQ(one, got.front());
  // Every caller used its own conversation id, so eight entries mean that no note was lost.
  EXPECT_EQ(sessions().size(), static_cast<std::size_t>(kCallers));
}

}  // namespace
}  // namespace pellora::daemon
