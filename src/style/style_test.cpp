/*
 * Pins the built-in style text and the rules for choosing between it and the user's file. Sandbox
 * supplies a home, a root and a state directory, so files and settings come from the test itself.
 * The tests build up: first the text, then Text and Source on the same paths, then the on/off
 * rules, and last Resolve, which joins them over loaded settings.
 */
#include "style/style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/testenv.h"

namespace pellora::style {
namespace {

using config::AnswerStyle;
using config::testing::Sandbox;

// An edit of the built-in text has to update these numbers too. Lines are counted from 0, and a
// few are compared in full where quotes, backticks or a character outside ASCII could be damaged.
TEST(DefaultTest, IsTheShippedText) {
  EXPECT_EQ(kDefault.size(), 4197u);
  EXPECT_EQ(std::count(kDefault.begin(), kDefault.end(), '\n'), 75);
  EXPECT_TRUE(kDefault.ends_with("could not find a test that pins that.\n"));
  std::vector<std::string> lines = base::Split(kDefault, "\n");
  ASSERT_EQ(lines.size(), 76u);  // the last piece is after the final line feed
  EXPECT_EQ(lines[0], "# End every turn with something worth hearing");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[31], "**Evidence, when you claim something works.** If the turn ends with \"it works\", \"it passes\", \"fixed\"");
  EXPECT_EQ(lines[42], "\"shall I continue?\".");
  EXPECT_EQ(lines[53], "> **Results:** All tests passing! \u2705 Let me know if you'd like me to explain any part in more");
  EXPECT_EQ(lines[14], "`Sources/Auth/LoginRoute.swift`. Define any term you cannot avoid in half a sentence as you use it.");
  EXPECT_EQ(lines[75], "");
}

TEST(TextAndSourceTest, Cases) {
  Sandbox sandbox;
  const std::string dir = sandbox.home() + "/styles";
  Sandbox::Write(dir + "/mine.md", "  Be brief.\n\n");
  Sandbox::Write(dir + "/blank.md", "\n \n\t\n");
  // One line feed more than the default: Text returns the file and so differs from kDefault, while
  // Source trims both and calls them identical.
  Sandbox::Write(dir + "/same.md", std::string(kDefault) + "\n");
  // A path that exists but cannot be read as a file, which must be treated like a missing one.
  std::filesystem::create_directories(dir + "/a-directory.md");

  struct Case {
    std::string path;
    bool builtin_text;  // Text gives the built-in text
    std::string source;
  };
  const std::vector<Case> cases = {
      {"", true, "the default Pellora ships"},
      {"~/styles/mine.md", false, "~/styles/mine.md"},
      {dir + "/mine.md", false, dir + "/mine.md"},
      {"~/styles/blank.md", true, "~/styles/blank.md (empty, using the default Pellora ships)"},
      {"~/styles/same.md", false, "~/styles/same.md (identical to the default)"},
      {"~/styles/missing.md", true, "~/styles/missing.md (unreadable, using the default Pellora ships)"},
      {"~/styles/a-directory.md", true, "~/styles/a-directory.md (unreadable, using the default Pellora ships)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AnswerStyle style;
    style.Path = c.path;
    if (c.builtin_text) {
      EXPECT_EQ(Text(style), kDefault);
    } else {
      EXPECT_NE(Text(style), kDefault);
    }
    EXPECT_EQ(Source(style), c.source);
  }
  AnswerStyle mine;
  mine.Path = "~/styles/mine.md";
  EXPECT_EQ(Text(mine), "  Be brief.\n\n");  // the file as it is

  // Comes last because the cases above need HOME. The file is still there, but "~" can no longer
  // be expanded, so both functions fall back although nothing on disk changed.
  sandbox.Setenv("HOME", std::nullopt);
  EXPECT_EQ(Text(mine), kDefault);
  EXPECT_EQ(Source(mine), "~/styles/mine.md (unreadable, using the default Pellora ships)");
}

TEST(EnabledForTest, ProjectEntryThenEnabledThenOn) {
  Sandbox sandbox;
  // The last directory name, "app", is the key the entries below use for this project. The
  // directory is created because naming a project reads the file system.
  const std::string app = sandbox.root() + "/work/app";
  std::filesystem::create_directories(app);
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::map<std::string, bool> projects;
    std::string cwd;
    bool want;
  };
  // The rows follow the order of decision. An entry for another project changes nothing, and with
  // an empty directory the entries are not consulted, so "unknown" has no effect whether it is
  // true or false.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, {}, app, true},
      {"off for all", false, {}, app, false},
      {"project on wins over off for all", false, {{"app", true}}, app, true},
      {"project off wins over on", true, {{"app", false}}, app, false},
      {"another project's entry", false, {{"other", true}}, app, false},
      {"empty directory leaves it to enabled", false, {{"unknown", true}}, "", false},
      {"empty directory, nothing set", std::nullopt, {{"unknown", false}}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerStyle style;
    style.Enabled = c.enabled;
    style.Projects = c.projects;
    EXPECT_EQ(EnabledFor(style, c.cwd), c.want);
  }
}

TEST(ResolveTest, UsesTheLoadedStyleWithItsEdits) {
  Sandbox sandbox;
  // Written before Load, which is what brings "enabled": false into the settings used by the rest
  // of the test.
  Sandbox::Write(sandbox.state() + "/config.json", R"({"answer_style": {"enabled": false}})");
  auto settings = config::Load();
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  const std::string app = sandbox.root() + "/app";
  std::filesystem::create_directories(app);

  EXPECT_EQ(Resolve(*settings, app), (std::pair<std::string, bool>{"", false}));
  // The same settings object is edited and asked again without a new Load, so Resolve has to see
  // the edit. The entry for "app" now beats the general off switch.
  ASSERT_TRUE(settings->SetAnswerStyleProject("app", true).has_value());
  EXPECT_EQ(Resolve(*settings, app), (std::pair<std::string, bool>{std::string(kDefault), true}));
  // No directory means no project, so the new entry does not help and the general switch still
  // says off.
  EXPECT_EQ(Resolve(*settings, "").second, false);

  Sandbox::Write(sandbox.root() + "/style.md", "Speak plainly.\n");
  ASSERT_TRUE(settings->SetAnswerStylePath(sandbox.root() + "/style.md").has_value());
  // Only the path was changed; the project entry set earlier still turns the style on here. The
  // line feed at the end shows that the file arrives untrimmed.
  EXPECT_EQ(Resolve(*settings, app).first, "Speak plainly.\n");
}

}  // namespace
}  // namespace pellora::style
