// The tailer over the standard harness set reading a Codex rollout: the
// Codex harness owns the file by its name and hands out its parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "codex/parse.h"
#include "tailer/tailer.h"

namespace pellora::tailer {
namespace {

TEST(CodexRolloutTailTest, UnknownRecordsBecomePlaceholdersLoggedOnce) {
  // The process id keeps parallel runs apart, and the removal that follows clears leftovers of an
  // earlier run with the same id.
  const std::string root = ::testing::TempDir() + "codex_rollout_tail_" + std::to_string(::getpid());
  (void)base::RemoveAll(root);
  const std::string path =
      base::Join(root, "2026/03/01/rollout-2026-03-01T10-00-00-0196a7b2-0000-7000-8000-0000000000f1.jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  const std::string meta =
      R"({"timestamp":"2026-03-01T10:00:00Z","ordinal":0,"type":"session_meta","payload":{"id":"0196a7b2-0000-7000-8000-0000000000f1","history_mode":"paginated","cwd":"/p"}})";
  const std::string brand_new = R"({"timestamp":"2026-03-01T10:00:01Z","ordinal":1,"type":"brand_new","payload":{"x":1}})";
  const std::string again = R"({"timestamp":"2026-03-01T10:00:02Z","ordinal":2,"type":"brand_new","payload":{"x":2}})";
  // The last line feed matters: the tailer hands over complete lines, so without it the third
  // record would stay unread.
  ASSERT_TRUE(base::WriteFile(path, meta + "\n" + brand_new + "\n" + again + "\n", 0600));

  std::mutex mu;
  std::vector<std::string> logged;
  // The sink holds references to locals, so it goes in before Sync parses and comes off again
  // before the test body ends.
  codex::SetLogf(base::LogFunc([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  }));
  std::vector<convo::Entry> got;
  // The file is small and was modified just now, so it is read from byte 0; the date in its name
  // does not count.
  auto tailer = New({root}, std::chrono::milliseconds(10), std::chrono::hours(24),
                    [&](const std::string&, const std::vector<convo::Entry>& entries) {
                      std::lock_guard lock(mu);
                      got.insert(got.end(), entries.begin(), entries.end());
                    });
  // Discover adopts the file without parsing it; the entries come from Sync, which returns after
  // the handler has run.
  EXPECT_EQ(tailer->Discover(), std::vector<std::string>{path});
  tailer->Sync(path);
  codex::unsetLogf();

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Subtype, "session_meta");
  for (int i : {1, 2}) {
    EXPECT_EQ(got[i].Texts, std::vector<std::string>{"Codex recorded something Pellora does not read yet (brand_new)."});
    EXPECT_EQ(got[i].Notice, "unknown:brand_new");
  }
  // A list of one: two records of the same kind give two placeholders but a single log line.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "codex: a rollout record of kind brand_new is not one Pellora reads (checked against Codex "
                        "0.155.1); it is shown in the feed as a placeholder"});
  (void)base::RemoveAll(root);
}

}  // namespace
}  // namespace pellora::tailer
