#include "naming/naming.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace pellora::naming {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A temporary tree with its own home directory (HOME points into it for the
// life of the fixture) holding:
//   home/src/app         a git repository with one commit
//   elsewhere/app-wt     a linked worktree of it, outside the home directory
//   plain/dir            no repository at all
class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellora-naming-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);

    app_ = home_ + "/src/app";
    fs::create_directories(app_ + "/pkg/deep");
    fs::create_directories(root_ + "/elsewhere");
    fs::create_directories(root_ + "/plain/dir");
    Git(app_, {"init", "-q"});
    Git(app_, {"config", "user.name", "Test"});
    Git(app_, {"config", "user.email", "test@example.com"});
    Write(app_ + "/README", "hello\n");
    Git(app_, {"add", "README"});
    Git(app_, {"commit", "-q", "-m", "first"});
    worktree_ = root_ + "/elsewhere/app-wt";
    Git(app_, {"worktree", "add", "-q", worktree_});
  }

  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static void Git(const std::string& dir, std::vector<std::string> args) {
    base::RunOptions options;
    options.args = {"git", "-C", dir};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::vector<std::string>{"HOME=" + std::string(std::getenv("HOME")),
                                           "PATH=" + std::string(std::getenv("PATH")), "GIT_CONFIG_NOSYSTEM=1"};
    options.timeout = std::chrono::seconds(30);
    options.check_exit = true;
    auto result = base::Run(options);
    ASSERT_TRUE(result.has_value()) << args[0] << ": " << result.error().Message();
  }

  std::string root_;
  std::string home_;
  std::string app_;
  std::string worktree_;
  std::optional<std::string> old_home_;
};

TEST_F(NamingTest, RepositoryAndWorktreesShareOneName) {
  EXPECT_EQ(RepoRoot(app_), app_);
  EXPECT_EQ(RepoRoot(app_ + "/pkg/deep"), app_);
  EXPECT_EQ(RepoRoot(app_ + "/pkg/deep/../deep/"), app_);
  EXPECT_EQ(RepoRoot(worktree_), app_);
  EXPECT_EQ(Project(app_ + "/pkg/deep"), "app");
  EXPECT_EQ(Project(worktree_), "app");
  EXPECT_EQ(Project(worktree_ + "/"), "app");
}

TEST_F(NamingTest, WithoutARepository) {
  EXPECT_EQ(RepoRoot(root_ + "/plain/dir"), "");
  EXPECT_EQ(Project(root_ + "/plain/dir"), "dir");
  EXPECT_EQ(Project("/tmp/"), "tmp");
  EXPECT_EQ(Project("/"), "unknown");
  EXPECT_EQ(Project("///"), "unknown");
  EXPECT_EQ(Project(""), "unknown");
  EXPECT_EQ(Project("."), "unknown");
  // Only absolute paths are searched.
  EXPECT_EQ(RepoRoot("src/app"), "");
  EXPECT_EQ(RepoRoot(""), "");
  EXPECT_EQ(Project("relative/name"), "name");
}

TEST_F(NamingTest, TheHomeDirectoryIsNeverARoot) {
  Git(home_, {"init", "-q"});
  fs::create_directories(home_ + "/notes");
  EXPECT_EQ(RepoRoot(home_ + "/notes"), "");
  EXPECT_EQ(Project(home_ + "/notes"), "notes");
  // A repository below the home directory is still found.
  EXPECT_EQ(RepoRoot(app_ + "/pkg"), app_);
}

TEST_F(NamingTest, OverrideFiles) {
  Write(app_ + "/.pellora", "\n   \r\n  Pinned Name  \r\nsecond line\n");
  EXPECT_EQ(ReadPelloraOverride(app_), "Pinned Name");
  // The root's override names every directory below it, worktrees included.
  EXPECT_EQ(Project(app_ + "/pkg/deep"), "Pinned Name");
  // An override in the directory itself wins.
  Write(app_ + "/pkg/.pellora", "Package\n");
  EXPECT_EQ(Project(app_ + "/pkg"), "Package");
  EXPECT_EQ(Project(app_ + "/pkg/deep"), "Pinned Name");

  Write(root_ + "/plain/dir/.pellora", std::string(100, 'x') + "\n");
  EXPECT_EQ(ReadPelloraOverride(root_ + "/plain/dir"), std::string(64, 'x'));

  Write(root_ + "/plain/dir/.pellora", " \n\t\n");
  EXPECT_EQ(ReadPelloraOverride(root_ + "/plain/dir"), "");
  EXPECT_EQ(Project(root_ + "/plain/dir"), "dir");

  // A directory named .pellora, like the state directory, is no override.
  fs::create_directories(home_ + "/other/.pellora");
  EXPECT_EQ(ReadPelloraOverride(home_ + "/other"), "");
  EXPECT_EQ(ReadPelloraOverride(""), "");
}

TEST_F(NamingTest, GitFileThatIsNotAWorktree) {
  // A submodule's .git file points into the parent's modules directory.
  const std::string sub = root_ + "/plain/sub";
  Write(sub + "/.git", "gitdir: ../../home/src/app/.git/modules/sub\n");
  fs::create_directories(sub + "/inner");
  EXPECT_EQ(RepoRoot(sub + "/inner"), sub);
  EXPECT_EQ(Project(sub + "/inner"), "sub");

  // Text that is not a gitdir line: the directory is its own root too.
  const std::string odd = root_ + "/plain/odd";
  Write(odd + "/.git", "something else\n");
  EXPECT_EQ(RepoRoot(odd), odd);

  // A relative gitdir that does point into a main repository's worktrees.
  const std::string rel = root_ + "/elsewhere/rel-wt";
  Write(rel + "/.git", "gitdir: ../../home/src/app/.git/worktrees/rel-wt\n");
  EXPECT_EQ(RepoRoot(rel), app_);
}

// A satellite's names are for its own folders: the same path on this
// machine or on another satellite keeps its own name.
TEST_F(NamingTest, ASatellitesNamesAreItsOwn) {
  const std::string folder = app_ + "/pkg";
  Write(folder + "/.pellora", "Local\n");
  SetRemoteProject("studio", folder + "/./", "FromSatellite");
  EXPECT_EQ(ProjectOn("studio", folder), "FromSatellite");
  EXPECT_EQ(ProjectOn("studio", folder + "/"), "FromSatellite");
  EXPECT_EQ(Project(folder), "Local");
  EXPECT_EQ(ProjectOn("", folder), "Local");
  // Another satellite with the same layout: its folder's last element, not
  // this machine's pinned name.
  EXPECT_EQ(ProjectOn("attic", folder), "pkg");
  SetRemoteProject("studio", folder, "Renamed");
  EXPECT_EQ(ProjectOn("studio", folder), "Renamed");
  // Empty hosts, paths or names are ignored.
  SetRemoteProject("", root_ + "/plain/dir", "x");
  SetRemoteProject("studio", "", "x");
  SetRemoteProject("studio", root_ + "/plain/dir", "");
  EXPECT_EQ(Project(root_ + "/plain/dir"), "dir");
  EXPECT_EQ(ProjectOn("studio", root_ + "/plain/dir"), "dir");
  EXPECT_EQ(ProjectOn("studio", "/"), "unknown");
}

}  // namespace
}  // namespace pellora::naming
