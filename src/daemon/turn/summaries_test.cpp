/*
 * Checks the summary store against real files in a temporary folder made for each fixture test,
 * comparing the bytes on disk, what list returns and what was logged. The fixture's log function
 * collects messages in logged_, so a test can demand silence as well as an exact text. Some tests
 * go through add; others write the file by hand to get torn, repeated or overlong lines. The last
 * one calls readSummaries directly, without a store.
 */
#include "daemon/turn/summaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/time.h"
#include "json/record.h"

namespace pellora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

protocol::FeedSummary Summary(std::string turn, std::string text) {
  return {std::move(turn), base::Time::Now(), std::move(text), false};
}

std::vector<std::string> Turns(const std::vector<protocol::FeedSummary>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.turn_id);
  return out;
}

class Summaries : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/summaries-test-XXXXXX";
    state_ = mkdtemp(tmpl);
    store_ = newSummaryStore(state_, base::LogFunc([this](std::string_view m) { logged_.emplace_back(m); }));
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  std::string File(const std::string& session) const { return state_ + "/summaries/" + session + ".jsonl"; }
  std::string Read(const std::string& path) const {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }
  void Write(const std::string& path, const std::string& content) const {
    // The store makes its folder only in add, so a test that writes a file first must create the
    // folder itself.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Line(const std::string& turn, const std::string& text) const {
    return *json::Encode(protocol::FeedSummary{turn, base::Time::Now(), text, false}) + "\n";
  }

  std::string state_;
  std::unique_ptr<summaryStore> store_;
  std::vector<std::string> logged_;
};

TEST_F(Summaries, AddsOneLineATurnInPrivateFiles) {
  protocol::FeedSummary first = Summary("t1", "  Merged the fix.  ");
  store_->add("abc-123", first);
  store_->add("abc-123", protocol::FeedSummary{"t2", first.ts, "", true});
  const std::string text = Read(File("abc-123"));
  // Spells the second line out by hand, which pins the field order and the empty text next to the
  // unavailable mark.
  EXPECT_EQ(text, *json::Encode(first) + "\n" + R"({"turn_id":"t2","ts":)" + *json::Encode(first.ts) +
                      R"(,"text":"","unavailable":true})" "\n");
  EXPECT_THAT(text, StartsWith(R"({"turn_id":"t1","ts":")"));

  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/summaries").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(File("abc-123").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<protocol::FeedSummary> got = store_->list("abc-123");
  EXPECT_THAT(Turns(got), ElementsAre("t1", "t2"));
  EXPECT_EQ(got[0].text, "  Merged the fix.  ");
  EXPECT_TRUE(got[1].unavailable);
  // A session without a file gives an empty list and, as the next check shows, no log message.
  EXPECT_THAT(store_->list("other"), IsEmpty());
  EXPECT_THAT(logged_, IsEmpty());
}

TEST_F(Summaries, IdsThatCannotNameAFileAreRefused) {
  // The last id needs its length of 3, or the string would end at the NUL and become the valid id
  // "a".
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", "a.b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(store_->path(id), "") << id;
    store_->add(id, Summary("t1", "x"));
    EXPECT_THAT(store_->list(id), IsEmpty()) << id;
  }
  // add has to refuse the id before it creates the folder, so not even an empty one may be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(state_ + "/summaries"));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/a"));
  EXPECT_EQ(store_->path("abc"), state_ + "/summaries/abc.jsonl");

  // Without a state directory the store is off.
  std::unique_ptr<summaryStore> off = newSummaryStore("", base::LogFunc(nullptr));
  EXPECT_EQ(off->path("abc"), "");
  // The null log function is never reached, because add and list return on the empty path before
  // they log.
  off->add("abc", Summary("t1", "x"));
  EXPECT_THAT(off->list("abc"), IsEmpty());
}

TEST_F(Summaries, LongTextIsCutOnACharacterBoundary) {
  // The pattern repeats every 5 bytes. The first cut, 16363, is 3 past a multiple of 5 and so
  // falls inside the 3-byte character; stepping back to 16362 drops that character whole.
  std::string text;
  while (text.size() < 20000) text += "\u00e9\u20ac";  // 2 and 3 bytes
  store_->add("s", Summary("t1", text));
  std::vector<protocol::FeedSummary> got = store_->list("s");
  ASSERT_EQ(got.size(), 1u);
  const std::string& kept = got[0].text;
  EXPECT_LE(kept.size(), kSummaryTextMax);
  EXPECT_THAT(kept, EndsWith("\n[... truncated ...]\n"));
  // 21 is the length of the notice in bytes.
  const std::string body = kept.substr(0, kept.size() - 21);
  EXPECT_TRUE(base::HasPrefix(text, body));
  // Characters here have at most 3 bytes, so stepping back costs at most 2.
  EXPECT_GE(body.size(), 16363u - 2);
  // Still valid UTF-8: the file's JSON has no replacement character.
  EXPECT_THAT(Read(File("s")), ::testing::Not(HasSubstr("\\ufffd")));

  // Exactly at the limit nothing is cut; the notice appears from one byte more.
  const std::string exact(kSummaryTextMax, 'a');
  store_->add("s", Summary("t2", exact));
  EXPECT_EQ(store_->list("s")[1].text, exact);
}

TEST_F(Summaries, LaterLineOfATurnTakesTheFirstOnesPlace) {
  // Besides the repeated turn, the file has a line that is not JSON and one without a turn id;
  // both must be skipped without ending the read.
  Write(File("s"), Line("t1", "first") + Line("t2", "second") + "not json\n" + R"({"text":"no turn"})" "\n" +
                       Line("t1", "again"));
  std::vector<protocol::FeedSummary> got = store_->list("s");
  ASSERT_THAT(Turns(got), ElementsAre("t1", "t2"));
  EXPECT_EQ(got[0].text, "again");
}

TEST_F(Summaries, TornLastLineIsClosedOffAndSkipped) {
  const std::string torn = R"({"turn_id":"t0","ts":"2026-)";
  Write(File("s"), Line("t1", "one") + torn);
  EXPECT_THAT(Turns(store_->list("s")), ElementsAre("t1"));
  store_->add("s", Summary("t2", "two"));
  const std::string text = Read(File("s"));
  // The append must put a line break after the torn tail. Otherwise the new record would be glued
  // to it and lost with it.
  EXPECT_THAT(text, HasSubstr(torn + "\n{\"turn_id\":\"t2\""));
  EXPECT_THAT(Turns(store_->list("s")), ElementsAre("t1", "t2"));
  EXPECT_THAT(logged_, IsEmpty());
}

TEST_F(Summaries, ReadsBackTheLast500Turns) {
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += Line("t" + std::to_string(i), "text");
  Write(File("s"), lines);
  std::vector<protocol::FeedSummary> got = store_->list("s");
  ASSERT_EQ(got.size(), 500u);
  // 600 turns less the last 500 drops t0 to t99.
  EXPECT_EQ(got.front().turn_id, "t100");
  EXPECT_EQ(got.back().turn_id, "t599");
}

TEST_F(Summaries, FilePast4MiBIsCompactedToItsLast500Turns) {
  std::string lines;
  const std::string filler(8000, 'x');
  // 600 lines of over 8000 bytes make more than 4.8 million bytes, past the 4194304 limit, while
  // 500 such lines fit below it.
  for (int i = 0; i < 600; ++i) lines += Line("t" + std::to_string(i), filler);
  lines += Line("t599", "latest");  // the later line of a turn wins
  Write(File("s"), lines);
  ASSERT_GT(std::filesystem::file_size(File("s")), 4194304u);

  store_->add("s", Summary("new", "after"));
  EXPECT_LT(std::filesystem::file_size(File("s")), 4194304u);
  EXPECT_FALSE(std::filesystem::exists(File("s") + ".tmp"));
  std::vector<protocol::FeedSummary> got = store_->list("s");
  ASSERT_EQ(got.size(), 500u);
  // Compaction keeps t100 to t599. The record added afterwards is the 501st turn, so list drops
  // t100 as well, and t599 lands at index 498.
  EXPECT_EQ(got.front().turn_id, "t101");
  EXPECT_EQ(got[498].turn_id, "t599");
  EXPECT_EQ(got[498].text, "latest");
  EXPECT_EQ(got.back().turn_id, "new");
  struct stat st {};
  ASSERT_EQ(::stat(File("s").c_str(), &st), 0);
  // Write made the file with default permissions; the mode is 0600 now because the rewritten file
  // took its place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logged_, IsEmpty());
}

TEST_F(Summaries, OverlongLineStopsTheReadAndRefusesCompaction) {
  // The t2 line has over 614400 bytes against a line limit of 524288, so reading stops after t1.
  // The 600 filler lines only lift the file past the compaction size.
  std::string lines = Line("t1", "before") + Line("t2", std::string(600 * 1024, 'x')) + Line("t3", "after");
  const std::string filler(8000, 'y');
  for (int i = 0; i < 600; ++i) lines += Line("f" + std::to_string(i), filler);
  Write(File("s"), lines);

  EXPECT_THAT(Turns(store_->list("s")), ElementsAre("t1"));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "summaries: stopped reading " + File("s") + " early: bufio.Scanner: token too long");

  const auto before = std::filesystem::file_size(File("s"));
  // add tries to compact, gives up on the overlong line and still appends, which accounts for the
  // second message.
  store_->add("s", Summary("new", "kept anyway"));
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[1], "summaries: not compacting " + File("s") + ": bufio.Scanner: token too long");
  // The old file stays, with the new record appended.
  EXPECT_GT(std::filesystem::file_size(File("s")), before);
  EXPECT_THAT(Read(File("s")), EndsWith("\"text\":\"kept anyway\"}\n"));
}

TEST_F(Summaries, FileFailuresAreLoggedNotThrown) {
  // The summaries folder is a file: nothing can be created in it.
  Write(state_ + "/summaries", "");
  store_->add("s", Summary("t1", "x"));
  // A single message shows that add stopped at the folder and did not go on to the append.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "summaries: mkdir " + state_ + "/summaries: not a directory");
}

TEST(ReadSummaries, MissingFileIsNoError) {
  SummaryRead read = readSummaries("/nonexistent/summaries/x.jsonl");
  EXPECT_FALSE(read.err);
  EXPECT_THAT(read.entries, IsEmpty());
  // A directory can be opened for reading, but the read itself fails, so this reaches the read
  // error and not the open error.
  read = readSummaries("/");
  ASSERT_TRUE(read.err);
  EXPECT_EQ(read.err->Message(), "read /: is a directory");
}

}  // namespace
}  // namespace pellora::daemon
