#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/testenv.h"

namespace pellora::config {
namespace {

using testing::Sandbox;
using Strings = std::vector<std::string>;

TEST(NewSessionsTest, MuxSession) {
  struct Case {
    std::optional<std::string> env;
    std::string session;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", "main"},
      {std::nullopt, "  work ", "work"},
      {" phone ", "work", "phone"},
      {"   ", "work", "work"},
      {"   ", "  ", "main"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    sandbox.Setenv("PELLORA_ZELLIJ_SESSION", c.env);
    NewSessions ns;
    ns.Session = c.session;
    EXPECT_EQ(ns.MuxSession(), c.want) << c.env.value_or("(unset)") << " / " << c.session;
  }
}

TEST(NewSessionsTest, SessionCommandIsACopy) {
  NewSessions ns;
  const Strings builtin = {"claude", "--dangerously-load-development-channels", "server:pellora"};
  EXPECT_EQ(ns.SessionCommand(), builtin);
  Strings mine = ns.SessionCommand();
  mine[0] = "changed";
  EXPECT_EQ(ns.SessionCommand(), builtin);
  EXPECT_EQ(DefaultSessionCommand(), builtin);

  ns.Command = {"claude", "--model", "opus"};
  Strings configured = ns.SessionCommand();
  configured.push_back("--extra");
  EXPECT_EQ(ns.Command, (Strings{"claude", "--model", "opus"}));
}

TEST(NewSessionsTest, Roots) {
  Sandbox sandbox;
  NewSessions ns;
  EXPECT_TRUE(ns.Roots().empty());  // no ~/Code yet
  std::filesystem::create_directories(sandbox.home() + "/Code");
  EXPECT_EQ(ns.Roots(), Strings{sandbox.home() + "/Code"});

  ns.ProjectRoots = {"~/src//a/", "/srv/./b/../c", "", "rel"};
  EXPECT_EQ(ns.Roots(), (Strings{sandbox.home() + "/src/a", "/srv/c", "rel"}));

  // Without a home directory the "~/" entry is skipped, and ~/Code is not
  // tried because entries were given.
  sandbox.Setenv("HOME", std::nullopt);
  ns.ProjectRoots = {"~/src"};
  EXPECT_TRUE(ns.Roots().empty());
}

TEST(NewSessionsTest, LayoutName) {
  Sandbox sandbox;
  NewSessions ns;
  ns.Session = "work";
  EXPECT_EQ(ns.LayoutName(), "");
  Sandbox::Write(sandbox.home() + "/.config/zellij/layouts/work.kdl", "layout {}");
  EXPECT_EQ(ns.LayoutName(), "work");
  ns.Layout = " compact ";
  EXPECT_EQ(ns.LayoutName(), "compact");
}

TEST(NewSessionsTest, Save) {
  Sandbox sandbox;
  NewSessions ns;
  EXPECT_EQ(ns.Save(), "");  // main session, but no zellij-save-layout installed
  const std::string saver = sandbox.Program("zellij-save-layout");
  EXPECT_EQ(ns.Save(), saver);
  ns.Session = "work";
  EXPECT_EQ(ns.Save(), "");
  ns.SaveCommand = " off ";
  EXPECT_EQ(ns.Save(), "");
  ns.SaveCommand = "OFF";
  EXPECT_EQ(ns.Save(), "OFF");
  ns.SaveCommand = " my-saver --all ";
  EXPECT_EQ(ns.Save(), "my-saver --all");
}

}  // namespace
}  // namespace pellora::config
