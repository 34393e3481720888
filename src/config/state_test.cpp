/*
 * Checks how the state directory is chosen, how directories, files and the socket name move from
 * the old product name to the new one, and how paths are expanded and files written. The tests
 * work on the real file system inside a Sandbox, which points HOME at a temporary directory and
 * clears the settings variables. Each test sets up files and links, calls the function, then
 * inspects the disk with the small helpers below. Those helpers look at links themselves and do
 * not follow them, since whether a link is left behind is often the point of the test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "config/config.h"
#include "config/testenv.h"

namespace pellora::config {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using Strings = std::vector<std::string>;

// False for a missing path as well as for an ordinary file, so a true result proves that the link
// exists.
bool IsLink(const std::string& path) {
  auto info = base::Lstat(path);
  return info && info->is_symlink;
}

// A path that is missing or not a link gives an empty string, which differs from the targets the
// tests expect.
std::string LinkTarget(const std::string& path) {
  auto target = base::Readlink(path);
  return target ? *target : "";
}

// Names in `dir`, sorted.
Strings Names(const std::string& dir) {
  // Nothing is sorted here; the order is the one ReadDir returns. An unreadable directory gives an
  // empty list, so comparing with a non-empty list also proves the directory could be read.
  Strings names;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

TEST(StateDirTest, Choice) {
  struct Case {
    const char* name;
    // nullopt leaves the variable unset, while an empty string sets it to nothing. The second case
    // needs that difference to show that an empty PELLORA_HOME falls through to BRASK_HOME.
    std::optional<std::string> pellora_home;
    std::optional<std::string> brask_home;
    bool make_pellora;
    bool make_brask;
    std::string want;  // "~" stands for the home directory
  };
  const std::vector<Case> cases = {
      {"relative PELLORA_HOME as written", "rel/state/", std::nullopt, false, false, "rel/state/"},
      {"empty PELLORA_HOME gives BRASK_HOME", "", "/srv/brask", false, false, "/srv/brask"},
      {"PELLORA_HOME wins", "/srv/p", "/srv/b", false, false, "/srv/p"},
      {"nothing there yet", std::nullopt, std::nullopt, false, false, "~/.pellora"},
      {"only the former directory", std::nullopt, std::nullopt, false, true, "~/.brask"},
      {"both directories", std::nullopt, std::nullopt, true, true, "~/.pellora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case keeps the directories and variables of one row from deciding the
    // next.
    Sandbox sandbox;
    sandbox.Setenv("PELLORA_HOME", c.pellora_home);
    sandbox.Setenv("BRASK_HOME", c.brask_home);
    if (c.make_pellora) fs::create_directories(sandbox.home() + "/.pellora");
    if (c.make_brask) fs::create_directories(sandbox.home() + "/.brask");
    auto dir = StateDir();
    ASSERT_TRUE(dir.has_value());
    std::string want = c.want;
    // The home path is known only once the sandbox exists, so the table uses a placeholder:
    // "~/.brask" loses its first character and becomes the home path followed by "/.brask".
    if (want.starts_with("~")) want = sandbox.home() + want.substr(1);
    EXPECT_EQ(*dir, want);
  }
}

TEST(StateDirTest, DefaultHome) {
  Sandbox sandbox;
  const std::string home = sandbox.home();
  EXPECT_TRUE(DefaultHome(home + "/.pellora"));
  EXPECT_TRUE(DefaultHome(home + "/.pellora/"));
  EXPECT_TRUE(DefaultHome(home + "//.brask"));
  // The match is on the whole path, so a directory inside the state directory does not count.
  EXPECT_FALSE(DefaultHome(home + "/.pellora/sub"));
  EXPECT_FALSE(DefaultHome(home));
  EXPECT_FALSE(DefaultHome(""));
  // With no home directory to compare against the answer is false, even for a path that ends in
  // the right name.
  sandbox.Setenv("HOME", std::nullopt);
  EXPECT_FALSE(DefaultHome("/x/.pellora"));
}

TEST(MigrateLegacyTest, MovesTheFormerDirectoriesAndLeavesLinks) {
  Sandbox sandbox;
  const std::string home = sandbox.home();
  Sandbox::Write(home + "/.brask/state.json", "{}");
  Sandbox::Write(home + "/.config/brask/apns.p8", "key");

  Strings notes = MigrateLegacy();
  // The notes follow the order of the pairs in MigrateLegacy, with the state directory first.
  EXPECT_EQ(notes, (Strings{home + "/.brask -> " + home + "/.pellora",
                            home + "/.config/brask -> " + home + "/.config/pellora"}));
  EXPECT_EQ(Sandbox::Read(home + "/.pellora/state.json"), "{}");
  EXPECT_EQ(Sandbox::Read(home + "/.config/pellora/apns.p8"), "key");
  ASSERT_TRUE(IsLink(home + "/.brask"));
  // The targets are bare names and not full paths, which is what keeps them valid if the home
  // directory moves.
  EXPECT_EQ(LinkTarget(home + "/.brask"), ".pellora");
  EXPECT_EQ(LinkTarget(home + "/.config/brask"), "pellora");
  EXPECT_EQ(*StateDir(), home + "/.pellora");

  // Done once: the links left behind are not moved again.
  EXPECT_TRUE(MigrateLegacy().empty());
}

// Each block has its own Sandbox, destroyed at the closing brace, so variables and directories are
// restored before the next block begins.
TEST(MigrateLegacyTest, SkipsWhatItMustNotMove) {
  {
    SCOPED_TRACE("both directories exist");
    Sandbox sandbox;
    fs::create_directories(sandbox.home() + "/.brask");
    fs::create_directories(sandbox.home() + "/.pellora");
    EXPECT_TRUE(MigrateLegacy().empty());
    EXPECT_TRUE(isDir(sandbox.home() + "/.brask"));
    EXPECT_FALSE(IsLink(sandbox.home() + "/.brask"));
  }
  {
    SCOPED_TRACE("the former directory is itself a link");
    Sandbox sandbox;
    fs::create_directories(sandbox.root() + "/elsewhere");
    fs::create_directory_symlink(sandbox.root() + "/elsewhere", sandbox.home() + "/.brask");
    EXPECT_TRUE(MigrateLegacy().empty());
    // Lstat also sees a dangling link, so this shows that nothing at all was created at the new
    // name.
    EXPECT_FALSE(base::Lstat(sandbox.home() + "/.pellora").has_value());
  }
  {
    SCOPED_TRACE("the former name is a file");
    Sandbox sandbox;
    Sandbox::Write(sandbox.home() + "/.brask", "not a directory");
    EXPECT_TRUE(MigrateLegacy().empty());
  }
  {
    SCOPED_TRACE("a state-directory variable is set");
    Sandbox sandbox;
    fs::create_directories(sandbox.home() + "/.brask");
    // The variable names the very directory that would otherwise be moved; being set is enough to
    // prevent it.
    sandbox.Setenv("BRASK_HOME", sandbox.home() + "/.brask");
    EXPECT_TRUE(MigrateLegacy().empty());
    EXPECT_EQ(*StateDir(), sandbox.home() + "/.brask");
    EXPECT_FALSE(IsLink(sandbox.home() + "/.brask"));
  }
  {
    SCOPED_TRACE("a dangling link at the new name counts as taken");
    Sandbox sandbox;
    fs::create_directories(sandbox.home() + "/.brask");
    // The target is never created, so a check that followed the link would find the new name free.
    fs::create_directory_symlink(sandbox.root() + "/gone", sandbox.home() + "/.pellora");
    EXPECT_TRUE(MigrateLegacy().empty());
  }
}

TEST(MigrateLegacyTest, Files) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/state";
  Sandbox::Write(dir + "/brask-feed.jsonl", "old feed");
  Sandbox::Write(dir + "/pellora-feed.jsonl", "new feed");
  Sandbox::Write(dir + "/brask-voice.json", "voice");

  // The feed exists under both names and stays as it is; the voice file exists under the old name
  // alone and moves. One note is therefore expected, not two.
  EXPECT_EQ(MigrateLegacyFiles(dir), Strings{dir + "/brask-voice.json -> " + dir + "/pellora-voice.json"});
  EXPECT_EQ(Sandbox::Read(dir + "/brask-feed.jsonl"), "old feed");
  EXPECT_EQ(Sandbox::Read(dir + "/pellora-feed.jsonl"), "new feed");
  EXPECT_EQ(Sandbox::Read(dir + "/pellora-voice.json"), "voice");
  // Files are moved without leaving a link, in contrast to the directories.
  EXPECT_FALSE(base::Lstat(dir + "/brask-voice.json").has_value());
  // On the second run the new feed still blocks its pair, and the old voice file is gone, so there
  // is nothing to report.
  EXPECT_TRUE(MigrateLegacyFiles(dir).empty());
}

// The steps share one directory and build on each other, so their order matters; brask.sock is
// removed between them to start the next case afresh.
TEST(LinkLegacySocketTest, Cases) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/state";
  fs::create_directories(dir);

  // A socket under another name gets no link, and the next check confirms that none appeared.
  EXPECT_FALSE(LinkLegacySocket(dir + "/other.sock"));
  EXPECT_FALSE(base::Lstat(dir + "/brask.sock").has_value());

  EXPECT_TRUE(LinkLegacySocket(dir + "/pellora.sock"));
  EXPECT_EQ(LinkTarget(dir + "/brask.sock"), "pellora.sock");

  // An existing link, wherever it points, is left alone.
  fs::remove(dir + "/brask.sock");
  fs::create_symlink("/nowhere", dir + "/brask.sock");
  EXPECT_FALSE(LinkLegacySocket(dir + "/pellora.sock"));
  EXPECT_EQ(LinkTarget(dir + "/brask.sock"), "/nowhere");

  // A stale file of the old name is replaced by the link.
  fs::remove(dir + "/brask.sock");
  Sandbox::Write(dir + "/brask.sock", "stale");
  EXPECT_TRUE(LinkLegacySocket(dir + "/pellora.sock"));
  EXPECT_EQ(LinkTarget(dir + "/brask.sock"), "pellora.sock");
}

TEST(ExpandHomeTest, Cases) {
  Sandbox sandbox;
  const std::string home = sandbox.home();
  // "~/" leaves nothing after the prefix and gives the home directory itself, "~" lacks the slash
  // and stays as it is, and "~/a/../b" shows that the joined path is cleaned.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/a/b", home + "/a/b"}, {"~/", home},       {"~", "~"},          {"~bob/x", "~bob/x"},
      {"/abs/~/x", "/abs/~/x"}, {"rel/x", "rel/x"}, {"", ""},            {"~/a/../b", home + "/b"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ExpandHome(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Without HOME the expansion fails, but a path that needs no expansion still succeeds because
  // the home directory is never asked for.
  sandbox.Setenv("HOME", std::nullopt);
  EXPECT_FALSE(ExpandHome("~/x").has_value());
  EXPECT_EQ(*ExpandHome("/x"), "/x");
}

TEST(WriteFileAtomicTest, WritesWholeFilesWithTheirMode) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/w";
  fs::create_directories(dir);
  const std::string path = dir + "/state.json";

  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600).has_value());
  EXPECT_EQ(Sandbox::Read(path), "first");
  EXPECT_EQ(base::Stat(path)->Perm(), 0600u);

  // The second write is longer and has another mode, so it shows that an existing file takes on
  // both the new content and the new permissions.
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0644).has_value());
  EXPECT_EQ(Sandbox::Read(path), "second, longer");
  EXPECT_EQ(base::Stat(path)->Perm(), 0644u);
  // The directory holds just the final name, so no temporary file was left over.
  EXPECT_EQ(Names(dir), Strings{"state.json"});
}

TEST(WriteFileAtomicTest, ReplacesTheTargetOfALink) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/w";
  Sandbox::Write(dir + "/real/config.json", "old");
  fs::create_symlink("real/config.json", dir + "/config.json");

  ASSERT_TRUE(WriteFileAtomic(dir + "/config.json", "new", 0600).has_value());
  // A plain rename onto the link would have replaced it with a regular file; it must survive while
  // the content changes behind it.
  EXPECT_TRUE(IsLink(dir + "/config.json"));
  EXPECT_EQ(Sandbox::Read(dir + "/real/config.json"), "new");
  EXPECT_EQ(Names(dir + "/real"), Strings{"config.json"});
}

TEST(WriteFileAtomicTest, FailureLeavesNoTemporaryFile) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/w";
  // The target is a non-empty directory: the rename fails.
  Sandbox::Write(dir + "/target/inside", "x");
  auto st = WriteFileAtomic(dir + "/target", "data", 0600);
  ASSERT_FALSE(st.has_value());
  // The message names the temporary file, which shows that it was made beside the target and got
  // as far as the rename.
  EXPECT_TRUE(st.error().Message().starts_with("rename " + dir + "/.target.tmp-")) << st.error().Message();
  EXPECT_EQ(Names(dir), Strings{"target"});
  EXPECT_EQ(Names(dir + "/target"), Strings{"inside"});

  // No directory to put the temporary file in.
  auto missing = WriteFileAtomic(sandbox.root() + "/none/x.json", "data", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(WriteFileAtomicTest, ConcurrentWritersLeaveOneWholeFile) {
  Sandbox sandbox;
  const std::string dir = sandbox.root() + "/w";
  fs::create_directories(dir);
  const std::string path = dir + "/f";
  std::vector<std::string> contents;
  // Each writer has 4096 bytes of a single letter, 'a' to 'h', so a file mixed from two writers
  // would match none of the eight strings.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(4096, static_cast<char>('a' + i)));
  std::vector<std::thread> writers;
  for (const std::string& c : contents) {
    // The lambda holds a reference to an element of contents. That vector is not changed after the
    // threads start and outlives the joins, so the references stay valid.
    writers.emplace_back([&path, &c] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(WriteFileAtomic(path, c, 0600).has_value());
    });
  }
  for (auto& t : writers) t.join();
  const std::string final_content = Sandbox::Read(path);
  // Which writer finishes last is not fixed, so any one of the complete strings is accepted.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(Names(dir), Strings{"f"});
}

}  // namespace
}  // namespace pellora::config
