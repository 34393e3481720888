// Past sessions: which project folders and transcripts are searched, and
// what a transcript's head gives.
#include "claude/past.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "claude/harness.h"

namespace pellora::claude {
namespace {

// One user record on one line. extra is inserted as raw JSON after the branch, so it has to start
// with a comma.
std::string prompt(const std::string& cwd, const std::string& text, const std::string& extra = "") {
  return base::Sprintf(R"({"type":"user","cwd":%q,"gitBranch":"main"%s,"message":{"role":"user","content":%q}})", cwd,
                       extra, text) +
         "\n";
}
// A filler line with n characters of content and 45 bytes around them, newline included.
std::string pad(std::size_t n) {
  return base::Sprintf(R"({"type":"system","subtype":"x","content":%q})", std::string(n, 'x')) + "\n";
}

class PastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, so test processes running at the same time
    // do not share files.
    root = ::testing::TempDir() + "past_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(base::MkdirAll(root, 0700));
  }
  void TearDown() override { (void)base::RemoveAll(root); }
  // A transcript of at least 2000 bytes modified `age` seconds ago.
  std::string put(const std::string& folder, const std::string& id, const std::string& text, int age = 0,
                  std::size_t padTo = 2000) {
    const std::string dir = base::Join(root, folder);
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    std::string body = text;
    // With a gap of 100 bytes, pad(60) writes 105 and the minimum is reached. For a gap of 60 or
    // less a one-character filler is used, and the loop below adds newlines if that is still too
    // short.
    if (body.size() < padTo) body += pad(padTo - body.size() > 60 ? padTo - body.size() - 40 : 1);
    while (body.size() < padTo) body += "\n";
    const std::string path = base::Join(dir, id + ".jsonl");
    EXPECT_TRUE(base::WriteFile(path, body, 0600));
    struct timeval times[2];
    // Age 0 lands 900 seconds before now and age 4 at 904, so a larger age is an older file.
    // Setting the times by hand makes the order certain, as files written in quick succession
    // could share a time.
    times[0].tv_sec = times[1].tv_sec = base::Time::Now().Unix() - 1000 + (100 - age);
    times[0].tv_usec = times[1].tv_usec = 0;
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  }
  // Stands in for the projects folder and is passed as root to the functions under test.
  std::string root;
};

TEST(PastEncodeTest, EncodesEveryOtherCodePointAsOneDash) {
  EXPECT_EQ(EncodeProjectDir("/Users/ana/my.app"), "-Users-ana-my-app");
  // The two-byte é gives one dash and the underscore another, which shows that code points are
  // counted and not bytes.
  EXPECT_EQ(EncodeProjectDir("/tmp/café_x"), "-tmp-caf--x");
}

TEST(PastEncodeTest, CleansPrompts) {
  EXPECT_EQ(cleanAsk("  fix <b>the</b>\n build  "), "fix the build");
  EXPECT_EQ(cleanAsk("<command-name>/clear</command-name>"), "");
  EXPECT_EQ(cleanAsk(" <local-command-stdout>x</local-command-stdout>"), "");
  EXPECT_EQ(cleanAsk("<system-reminder>be nice</system-reminder>"), "");
}

// Covers both filters. The apple folder fails on its name, as the encoded name is not followed by
// a dash there. The app.x session passes that test and is dropped only because of the working
// directory in its record.
TEST_F(PastTest, SearchesTheDirectoryAndBelowButNotSiblings) {
  put("-Users-ana-app", "a", prompt("/Users/ana/app", "one"), 1);
  put("-Users-ana-app-web", "b", prompt("/Users/ana/app/web", "two"), 2);
  put("-Users-ana-apple", "c", prompt("/Users/ana/apple", "three"), 3);
  // my.app's folder starts with my's name and a dash: its records tell.
  put("-Users-ana-app-x", "d", prompt("/Users/ana/app.x", "sibling"), 4);
  auto got = PastSessions(root, "/Users/ana/app", 8);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[0].First, "one");
  EXPECT_EQ(got[0].Branch, "main");
  EXPECT_EQ(got[1].ID, "b");
  // No records are read here, so the app.x transcript is included and the count is 3, not 2.
  EXPECT_EQ(transcriptsFor(root, "/Users/ana/app", 8).size(), 3u);
  EXPECT_TRUE(PastSessions(base::Join(root, "none"), "/Users/ana/app", 8).empty());
}

TEST_F(PastTest, SizeLimitAndOrder) {
  const std::string small = base::Join(root, "-p", "small.jsonl");
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "-p"), 0700));
  // One byte below the minimum, while the file after it meets it exactly; together they pin the
  // comparison. They hold only newlines, so the search cannot depend on their content.
  ASSERT_TRUE(base::WriteFile(small, std::string(1999, '\n'), 0600));
  ASSERT_TRUE(base::WriteFile(base::Join(root, "-p", "exact.jsonl"), std::string(2000, '\n'), 0600));
  EXPECT_EQ(transcriptsFor(root, "/p", 8), (std::vector<std::string>{base::Join(root, "-p", "exact.jsonl")}));

  // Ten sessions, s0 the newest. A limit of 8 must therefore keep s0 to s7 and drop the two
  // oldest.
  for (int i = 0; i < 10; ++i) put("-q", base::Sprintf("s%d", i), prompt("/q", "hi"), i);
  auto got = PastSessions(root, "/q", 8);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().ID, "s0");
  EXPECT_EQ(got.back().ID, "s7");
  EXPECT_TRUE(PastSessions(root, "/q", 0).empty());
}

// The first prompt is a slash command on branch main and must be passed over, so both text and
// branch have to come from the later record on fix. Of the two titles the first must win.
TEST_F(PastTest, HeadGivesTitleFirstPromptBranchAndEntrypoint) {
  const std::string path = put(
      "-r", "s",
      prompt("/r", "<command-name>/model</command-name>") +
          R"({"type":"ai-title","aiTitle":"Fixing the build"})" "\n" R"({"type":"ai-title","aiTitle":"Second"})" "\n" +
          base::Sprintf(R"({"type":"user","cwd":"/r","gitBranch":"fix","entrypoint":"sdk-cli","message":{"role":"user","content":%q}})",
                        "  fix <b>the</b>\n build ") +
          "\n");
  sessionHeadInfo head = sessionHead(path);
  EXPECT_EQ(head.first, "fix the build");
  EXPECT_EQ(head.branch, "fix");
  EXPECT_EQ(head.title, "Fixing the build");
  // Goes through the harness object, so its forwarding is tested along with the search. Automated
  // follows from the entrypoint sdk-cli.
  auto got = Harness().PastSessions(root, "/r", 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Automated);
  EXPECT_EQ(got[0].Title, "Fixing the build");
  EXPECT_FALSE(got[0].Modified.IsZero());
  EXPECT_EQ(got[0].Path, path);
}

TEST_F(PastTest, HeadBudgetCountsRecordsNotSnapshots) {
  // 700 KB of request snapshots before the title: they cost nothing.
  std::string snapshots;
  // Twelve lines of 60000 characters make over 720000 bytes, more than the 614400 of the budget,
  // so the title is found only if these lines are not counted.
  for (int i = 0; i < 12; ++i) {
    snapshots += base::Sprintf(R"({"type":"attachment","attachment":{"type":"prompt_snapshot","text":%q}})",
                               std::string(60000, 'p')) +
                 "\n";
  }
  const std::string title = R"({"type":"ai-title","aiTitle":"Late title"})" "\n";
  // No record here names an entrypoint, so the reading cannot stop early because everything was
  // found; only the budget or the end of the file stops it.
  EXPECT_EQ(sessionHead(put("-s", "a", prompt("/s", "go") + snapshots + title)).title, "Late title");
  // 700 KB of records do count: a title after them is not read.
  std::string records;
  // The same volume as user records: the budget runs out at about the eleventh, before the title
  // line is reached.
  for (int i = 0; i < 12; ++i) records += prompt("/s", std::string(60000, 'r'));
  EXPECT_EQ(sessionHead(put("-s", "b", prompt("/s", "go") + records + title)).title, "");
}

// A print-mode session of the real CLI (recorded): started by a program.
TEST_F(PastTest, RecordedPrintModeSessionIsAutomated) {
  auto text = base::ReadFile(std::string(PELLORA_SOURCE_DIR) + "/testdata/recorded_tool_turn.jsonl");
  ASSERT_TRUE(text);
  // The folder name is derived from the working directory, so the search must find it under the
  // same encoding.
  const std::string folder = base::Join(root, EncodeProjectDir("/tmp/wt-claude/proj"));
  ASSERT_TRUE(base::MkdirAll(folder, 0700));
  // Written without padding, so the recording itself has to reach the 2000-byte minimum.
  ASSERT_TRUE(base::WriteFile(base::Join(folder, "aa0907f0.jsonl"), *text, 0600));
  auto got = PastSessions(root, "/tmp/wt-claude/proj", 8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Automated);
  EXPECT_EQ(got[0].First, "Please use a tool to say hello");
}

}  // namespace
}  // namespace pellora::claude
