#include "proc/proc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::proc {
namespace {

TEST(Proc, ReadsThisProcessAndGivesNothingForBadIDs) {
  EXPECT_FALSE(Name(::getpid()).empty());
  EXPECT_EQ(Parent(::getpid()), ::getppid());
  EXPECT_FALSE(Args(::getpid()).empty());
  EXPECT_FALSE(Cwd(::getpid()).empty());
  for (std::int64_t bad : {0, -1}) {
    EXPECT_EQ(Name(bad), "");
    EXPECT_EQ(Parent(bad), 0);
    EXPECT_TRUE(Args(bad).empty());
    EXPECT_TRUE(Environ(bad, {"PATH"}).empty());
    EXPECT_FALSE(IsClaude(bad));
    EXPECT_FALSE(IsAgy(bad));
  }
  EXPECT_EQ(FindAgySession(::getpid()), 0);
  EXPECT_EQ(FindCodexSession(::getpid()), std::make_pair(std::int64_t{0}, false));
}

TEST(Proc, EnvironOfAnotherProcess) {
  pid_t child = ::fork();
  if (child == 0) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("5"), nullptr};
    char* envp[] = {const_cast<char*>("ZELLIJ_PANE_ID=7"), const_cast<char*>("ZELLIJ_PANE_IDX=8"),
                    const_cast<char*>("EMPTY="), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(1);
  }
  // Until the child has exec'd, its environ is ours.
  std::map<std::string, std::string> vars;
  for (int i = 0; i < 200 && Name(child) != "sleep"; ++i) ::usleep(5000);
  vars = Environ(child, {"ZELLIJ_PANE_ID", "ZELLIJ_SESSION_NAME", "EMPTY"});
  EXPECT_EQ(vars["ZELLIJ_PANE_ID"], "7");
  EXPECT_FALSE(vars.contains("ZELLIJ_SESSION_NAME"));
  EXPECT_EQ(vars["EMPTY"], "");
  EXPECT_EQ(Args(child), (std::vector<std::string>{"/bin/sleep", "5"}));
  EXPECT_FALSE(IsClaude(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Proc, AgyNames) {
  for (const char* yes : {"agy", "/usr/local/bin/agy", "agy.1.3.6", " agy "}) EXPECT_TRUE(IsAgyName(yes)) << yes;
  for (const char* no : {"agy.", "agy.x", "Agy", "agyx", ""}) EXPECT_FALSE(IsAgyName(no)) << no;
}

}  // namespace
}  // namespace pellora::proc
