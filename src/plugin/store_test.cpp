/*
 * Exercises the store on real directories under a temporary root made for each test. Drafts are
 * copies of a worked example changed by text edits, and go through Approve; the tests then read or
 * damage the files directly and ask the store again. That works because the store reads the disk
 * at every call, so an edit shows in the next answer.
 */
#include "plugin/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::Edit;
using testing::ReadFile;
using testing::TempRoot;
using testing::WriteExample;
using testing::WriteFile;

class StoreTest : public ::testing::Test {
 protected:
  TempRoot root;
  // Must stay declared after root, whose path its initialiser reads.
  Store store{root.path() + "/plugins"};

  // A draft of the worked example at `version`.
  std::string draft(const std::string& id, const std::string& version = "0.1.0") {
    // Drafts with different ids still carry the example's plugin id, so approving "d1" and then
    // "d2" replaces the same installed plugin.
    std::string dir = store.DraftDir(id);
    WriteExample(dir);
    Edit(dir + "/manifest.json", "\"version\": \"0.1.0\"", "\"version\": \"" + version + "\"");
    return dir;
  }
  std::string installed() const { return store.InstalledDir("recent-commits"); }
};

TEST_F(StoreTest, RefusesNamesThatAreNotPlugins) {
  // One name for each reason to refuse: empty, a leading dot, and the two separators.
  for (const std::string id : {"", ".drafts", "a/b", "a\\b"}) {
    Checked c = store.Draft(id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), std::vector<std::string>{base::Sprintf("no draft %q", id)});
  }
  EXPECT_FALSE(store.Draft("nothing-here"));
  // This name is well formed, so the error comes from checking the directory and not from the name
  // test.
  EXPECT_TRUE(store.Draft("nothing-here").error()[0].starts_with("manifest.json: "));
  // "a.b" fails on its dot before the disk is read; "ghost" passes the name test and fails for
  // want of a manifest.
  EXPECT_EQ(store.Installed("a.b").error().Message(), "no plugin \"a.b\"");
  EXPECT_EQ(store.Installed("ghost").error().Message(), "no plugin called \"ghost\" is installed");
  EXPECT_TRUE(store.List().empty());
}

TEST_F(StoreTest, ApprovalRecordAndTheCapabilitiesItBinds) {
  draft("d1");
  auto p = store.Approve("d1");
  ASSERT_TRUE(p) << p.error().Message();
  // The draft was moved, not copied.
  EXPECT_FALSE(std::filesystem::exists(store.DraftDir("d1")));
  std::string record = ReadFile(installed() + "/approval.json");
  const std::string at = "\"approved_at\": \"";
  // The approval time differs from run to run, so the text between its quotes becomes "T" and the
  // whole record can be compared. As a first approval it has no "previous" key.
  auto from = record.find(at) + at.size();
  record.replace(from, record.find('"', from) - from, "T");
  EXPECT_EQ(record, R"({
  "id": "recent-commits",
  "version": "0.1.0",
  "capabilities": {
    "apis": [
      "git.log"
    ],
    "read": [
      "~/Code"
    ]
  },
  "hash": "98bf8a2ef6603a68",
  "approved_at": "T"
})");

  // Only the capabilities are bound: a changed program still runs.
  WriteFile(installed() + "/main.py", "import pellora\npellora.emit({})\n");
  EXPECT_TRUE(store.Installed("recent-commits"));
  // One more API changes the hash, while the manifest itself still passes its check.
  Edit(installed() + "/manifest.json", "\"apis\": [\"git.log\"]", "\"apis\": [\"git.log\", \"github.prs\"]");
  EXPECT_EQ(store.Installed("recent-commits").error().Message(),
            "plugin recent-commits asks for more than was approved (data: git.log, github.prs; reads: ~/Code; no "
            "network); approve it again");
  // The manifest still asks for too much here, yet the missing approval is what gets reported, as
  // it is read before the hashes are compared.
  std::filesystem::remove(installed() + "/approval.json");
  EXPECT_EQ(store.Installed("recent-commits").error().Message(), "plugin recent-commits was never approved");
  // Valid JSON of the wrong shape: an array where an object is expected.
  WriteFile(installed() + "/approval.json", "[]");
  EXPECT_TRUE(store.Installed("recent-commits").error().Message().starts_with("plugin recent-commits: approval.json: "));
}

TEST_F(StoreTest, EachApprovalKeepsThePreviousVersion) {
  draft("d1", "0.1.0");
  ASSERT_TRUE(store.Approve("d1"));
  draft("d2", "0.2.0");
  ASSERT_TRUE(store.Approve("d2"));
  EXPECT_NE(ReadFile(installed() + "/approval.json").find("\"previous\": \"0.1.0\""), std::string::npos);
  const std::string previous = root.path() + "/plugins/.previous-recent-commits";
  EXPECT_NE(ReadFile(previous + "/manifest.json").find("\"0.1.0\""), std::string::npos);
  draft("d3", "0.3.0");
  ASSERT_TRUE(store.Approve("d3"));
  // Just one earlier version is kept: 0.2.0 has taken the place of 0.1.0, and the `.replaced`
  // directory that held 0.1.0 meanwhile is gone.
  EXPECT_NE(ReadFile(previous + "/manifest.json").find("\"0.2.0\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(previous + ".replaced"));

  // A draft that does not check changes nothing.
  draft("bad", "0.4.0");
  // The check fails inside Draft, before Approve renames anything, so 0.3.0 stays.
  Edit(store.DraftDir("bad") + "/manifest.json", "\"python3\"", "\"python\"");
  EXPECT_EQ(store.Approve("bad").error().Message(),
            "draft bad does not check: manifest.json /run/command/0: must be \"python3\" in v0");
  EXPECT_EQ(store.Installed("recent-commits")->manifest.version, "0.3.0");
}

// The new version cannot be moved into place (the drafts live on another
// file system): the version that was installed stays installed.
TEST_F(StoreTest, AFailedInstallLeavesTheOldVersionInstalled) {
  draft("d1", "0.1.0");
  ASSERT_TRUE(store.Approve("d1"));
  char pattern[] = "/dev/shm/plg-drafts-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string elsewhere = pattern;
  std::filesystem::remove_all(root.path() + "/plugins/.drafts");
  // The draft's path now leads through the link to /dev/shm. Writing approval.json there works,
  // but the last rename would cross file systems, so Approve fails after 0.1.0 has been moved
  // aside and must move it back.
  std::filesystem::create_directory_symlink(elsewhere, root.path() + "/plugins/.drafts");
  draft("d2", "0.2.0");
  auto p = store.Approve("d2");
  // Removed before the assertions, since a failing ASSERT leaves the test at once and the
  // directory lies outside root.
  std::filesystem::remove_all(elsewhere);
  ASSERT_FALSE(p);
  // Shows that the rename failed, and not an earlier step that would leave the old version
  // untouched anyway.
  EXPECT_NE(p.error().Message().find("cross-device"), std::string::npos) << p.error().Message();
  auto still = store.Installed("recent-commits");
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(still->manifest.version, "0.1.0");
}

TEST_F(StoreTest, ListKeepsThePluginsThatCheck) {
  for (const std::string id : {"zeta-plot", "alpha-plot", "broken-plot"}) {
    std::string dir = draft("draft-" + id);
    Edit(dir + "/manifest.json", "\"id\": \"recent-commits\"", "\"id\": \"" + id + "\"");
    ASSERT_TRUE(store.Approve("draft-" + id));
  }
  // Broken after its approval, because Approve would refuse such a draft.
  Edit(store.InstalledDir("broken-plot") + "/manifest.json", "\"python3\"", "\"python\"");
  std::vector<std::string> ids;
  for (const auto& p : store.List()) ids.push_back(p.manifest.id);
  // zeta-plot was approved first, so this order comes from the sort by id and not from the order
  // of approval.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha-plot", "zeta-plot"}));
}

}  // namespace
}  // namespace pellora::plugin
