// The briefings worker's outcomes: the sign-off as the fallback only when it
// says something, and at shut-down every turn it still holds is kept.
#include "daemon/turn/briefings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/signal.h"
#include "brief/roles.h"

namespace pellora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A model that fails every briefing, or holds each until its context ends.
class Model : public brief::Summarizer {
 public:
  explicit Model(bool hold) : hold_(hold) {}
  base::Result<std::string> Summarize(const base::Context& ctx, const brief::Turn& turn) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(turn.Session);
    }
    started.Close();
    if (hold_) ctx.Wait();
    return base::Fail("the model is down");
  }
  std::mutex mu;
  std::vector<std::string> asked;
  base::Signal started;

 private:
  bool hold_;
};

briefing Job(const std::string& label, const std::string& spoken) {
  briefing job;
  job.answer = std::make_shared<protocol::Answer>();
  job.label = label;
  job.spoken = spoken;
  return job;
}

// What the worker handed to each of its callbacks, by label.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> delivered, silenced, kept;
  void Add(std::vector<std::string>& to, const briefing& job) {
    std::lock_guard lock(mu);
    to.push_back(job.label);
  }
};

std::unique_ptr<briefings> Worker(std::shared_ptr<Model> model, Outcomes& out, bool fallback,
                                  std::vector<std::string>& logged, std::mutex& log_mu) {
  auto b = briefings::New(
      model, [&out](const briefing& job, const std::string&) { out.Add(out.delivered, job); },
      base::LogFunc([&logged, &log_mu](std::string_view m) {
        std::lock_guard lock(log_mu);
        logged.emplace_back(m);
      }),
      fallback);
  b->setSilenced([&out](const briefing& job) { out.Add(out.silenced, job); });
  b->setKept([&out](const briefing& job) { out.Add(out.kept, job); });
  return b;
}

TEST(BriefingsWorker, AnEmptySignOffTakesTheSilentOutcome) {
  auto model = std::make_shared<Model>(false);
  Outcomes out;
  std::vector<std::string> logged;
  std::mutex log_mu;
  auto b = Worker(model, out, true, logged, log_mu);
  ASSERT_TRUE(b->submit(Job("said", "All done.")));
  ASSERT_TRUE(b->submit(Job("blank", " \n ")));
  ASSERT_TRUE(b->submit(Job("last", "")));
  auto handled = [&] {
    std::lock_guard lock(out.mu);
    return out.delivered.size() + out.silenced.size();
  };
  for (int i = 0; i < 500 && handled() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(out.mu);
  EXPECT_THAT(out.delivered, ElementsAre("said"));
  EXPECT_THAT(out.silenced, ElementsAre("blank", "last"));
  EXPECT_THAT(out.kept, IsEmpty());
}

TEST(BriefingsWorker, StoppingKeepsTheTurnInHandAndThoseWaiting) {
  auto model = std::make_shared<Model>(true);
  Outcomes out;
  std::vector<std::string> logged;
  std::mutex log_mu;
  auto b = Worker(model, out, true, logged, log_mu);
  ASSERT_TRUE(b->submit(Job("first", "One.")));
  model->started.Wait();
  ASSERT_TRUE(b->submit(Job("second", "Two.")));
  ASSERT_TRUE(b->submit(Job("third", "Three.")));

  b->stopWork();
  ASSERT_TRUE(b->waitEnded(base::seconds(5)));  // all three are handed on by then
  {
    std::lock_guard lock(out.mu);
    EXPECT_THAT(out.kept, ElementsAre("first", "second", "third"));
    EXPECT_THAT(out.delivered, IsEmpty());
    EXPECT_THAT(out.silenced, IsEmpty());
  }
  {
    std::lock_guard lock(model->mu);
    EXPECT_THAT(model->asked, ElementsAre("first"));  // the others never reached the model
  }
  {
    std::lock_guard lock(log_mu);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[1], ::testing::StartsWith("briefing second outcome=kept attempts=0 "));
  }
  // A stopped worker takes nothing more: the producer keeps the turn itself.
  EXPECT_FALSE(b->submit(Job("late", "Four.")));
}

}  // namespace
}  // namespace pellora::daemon
