/*
 * Exercises the panel feed on a real file in a temporary directory named after the process id, and
 * the merge of histories on entries built in memory. The feed tests open a store by its path, add
 * entries, then compare what the store returns, what the file holds and what was logged. Opening
 * the same path a second time shows what a restarted daemon would load. The directory is made
 * before a test and removed after it, so a test begins with no file.
 */
#include "daemon/panes/panelfeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"

namespace pellora::daemon {
namespace {

class PanelFeedTest : public ::testing::Test {
 protected:
  PanelFeedTest() { std::filesystem::create_directories(dir); }
  ~PanelFeedTest() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<panelFeed> Open() {
    // The log function captures this fixture, so a feed opened here must not outlive it.
    return openPanelFeed(path, base::LogFunc([this](std::string_view line) { logs.emplace_back(line); }));
  }
  static protocol::FeedEntry Entry(const std::string& key, int second = 0) {
    protocol::FeedEntry e = protocol::NewFeedEntry("panel-1-1", "command_output", "text " + key, "/cost", false,
                                                   base::Time::Unix(1700000000 + second, 0));
    e.key = key;
    return e;
  }
  std::size_t FileLines() const {
    auto text = base::ReadFile(path);
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  // Declared before path, which is built from it; members are initialised in this order.
  std::string dir = ::testing::TempDir() + "panelfeed-" + std::to_string(::getpid());
  std::string path = dir + "/panel-feed.jsonl";
  std::vector<std::string> logs;
};

TEST_F(PanelFeedTest, AMissingFileStartsEmptyAndIsMadePrivate) {
  auto feed = Open();
  EXPECT_TRUE(logs.empty());
  feed->add("s1", Entry("a:output"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(path),
            "{\"session_id\":\"s1\",\"entry\":{\"id\":\"panel-1-1\",\"key\":\"a:output\",\"kind\":\"command_output\","
            "\"ts\":\"" + base::Time::Unix(1700000000, 0).FormatRFC3339Nano() +
                "\",\"body\":\"text a:output\",\"tool\":\"/cost\"}}\n");
  // A second store on the same path has nothing in memory, so what it returns was read from the
  // file.
  auto again = Open();
  ASSERT_EQ(again->of("s1").size(), 1u);
  EXPECT_EQ(again->of("s1")[0].body, "text a:output");
  EXPECT_TRUE(again->of("s2").empty());
}

TEST_F(PanelFeedTest, BadLinesAreSkippedAndALongFileIsCompacted) {
  // Two lines that must not load: one is no JSON, the other has an empty session id. With the 1000
  // good ones the file has 1002 lines, past the 800 at which the next addition rewrites it.
  std::string text = "not json\n{\"session_id\":\"\",\"entry\":{}}\n";
  for (int i = 0; i < 1000; ++i) text += *json::Encode(panelRecord{"s1", Entry(std::to_string(i))}) + "\n";
  ASSERT_TRUE(base::WriteFile(path, text, 0600));
  auto feed = Open();
  auto kept = feed->of("s1");
  ASSERT_EQ(kept.size(), 400u);
  // Keys run from 0 to 999 and the newest 400 are kept, so the oldest left is 600.
  EXPECT_EQ(kept.front().key, "600");
  feed->add("s1", Entry("new"));
  EXPECT_EQ(FileLines(), 400u);  // the 399 newest loaded and the new one
  kept = feed->of("s1");
  EXPECT_EQ(kept.front().key, "601");
  EXPECT_EQ(kept.back().key, "new");
  feed->add("s1", Entry("next"));
  EXPECT_EQ(FileLines(), 401u);  // appended: the file keeps the dropped record until the next compaction
  EXPECT_EQ(feed->of("s1").size(), 400u);
}

TEST_F(PanelFeedTest, IdsDifferAndAnUnwritableFileStillKeepsTheEntry) {
  // The parent directory does not exist, so opening finds no file and the later write fails.
  auto feed = openPanelFeed(dir + "/missing/panel-feed.jsonl",
                            base::LogFunc([this](std::string_view line) { logs.emplace_back(line); }));
  const std::string a = feed->nextID(), b = feed->nextID();
  EXPECT_NE(a, b);
  EXPECT_TRUE(base::HasPrefix(a, "panel-"));
  EXPECT_TRUE(base::HasSuffix(a, "-1"));
  EXPECT_TRUE(base::HasSuffix(b, "-2"));
  feed->add("s1", Entry("x"));
  EXPECT_EQ(feed->of("s1").size(), 1u);
  // One line in total: opening the missing file logged nothing, and the failed write logged once.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::HasSubstr("panel feed: writing " + dir + "/missing/panel-feed.jsonl: "));
}

TEST(PanelMerge, ByTimeAndKey) {
  auto at = [](const std::string& key, int second) {
    protocol::FeedEntry e;
    e.key = key;
    e.ts = base::Time::Unix(1700000000 + second, 0);
    return e;
  };
  auto keys = [](const std::vector<protocol::FeedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.key);
    return out;
  };
  const std::vector<protocol::FeedEntry> history = {at("h1", 10), at("h2", 20), at("h3", 30)};
  EXPECT_EQ(keys(mergePanels(history, {})), (std::vector<std::string>{"h1", "h2", "h3"}));
  // With an empty history there is no first entry to be older than, and the extras keep their
  // given order, 5 before 1: they are not sorted.
  EXPECT_EQ(keys(mergePanels({}, {at("p2", 5), at("p1", 1)})), (std::vector<std::string>{"p2", "p1"}));
  // Stamp 5 lies before h1 at 10 and is dropped, p at 20 follows h2 at the same time, the second
  // h3 is dropped by its key, and 40 goes last.
  EXPECT_EQ(keys(mergePanels(history, {at("early", 5), at("p", 20), at("h3", 25), at("late", 40)})),
            (std::vector<std::string>{"h1", "h2", "p", "h3", "late"}));
}

}  // namespace
}  // namespace pellora::daemon
