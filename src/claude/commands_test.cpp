// The command catalogue: the built-in table, the sources' precedence, the
// front matter reader and the plugins.
#include "claude/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/path.h"

namespace pellora::claude {
namespace {

// Gives each test its own folder tree, named after the process and the test so that parallel runs
// do not meet. `home` and `cwd` are siblings, so climbing from one does not pass through the
// other, and TearDown removes the whole tree.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "commands_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    home = base::Join(dir, "home");
    cwd = base::Join(dir, "work");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    ASSERT_TRUE(base::MkdirAll(cwd, 0700));
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  // Creates the parent folders first. A failed ASSERT leaves only this helper: the test is marked
  // as failed, but its body carries on.
  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
    ASSERT_TRUE(base::WriteFile(path, text, 0600));
  }
  // The pointer leads into `rows` and is valid only while that vector lives unchanged; null means
  // no such name.
  const protocol::CommandInfo* find(const std::vector<protocol::CommandInfo>& rows, const std::string& name) {
    for (const auto& r : rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
  std::string dir, home, cwd;
};

TEST_F(CommandsTest, EmptyHomeGivesTheBuiltInTable) {
  // With both paths empty no folder is searched, which leaves the table alone. Adding or removing
  // a built-in means changing the count here and in the next test.
  auto rows = Commands("", "");
  ASSERT_EQ(rows.size(), 47u);
  EXPECT_EQ(rows.front().name, "/add-dir");
  EXPECT_TRUE(rows.front().interactive);
  EXPECT_TRUE(rows.front().menu_only_without_args);
  EXPECT_EQ(rows.front().argument_hint, "<path>");
  EXPECT_EQ(rows.back().name, "/version");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].source, "builtin");
    if (i > 0) {
      // Strictly less, so this proves that no name comes twice as well as the order.
      EXPECT_LT(rows[i - 1].name, rows[i].name);
    }
  }
  EXPECT_TRUE(find(rows, "/status")->panel);
}

TEST_F(CommandsTest, NearestSourceWins) {
  put(home + "/.claude/commands/clear.md", "---\ndescription: Wipe it\n---\nbody\n");
  put(cwd + "/.claude/skills/deploy/SKILL.md", "---\ndescription: the skill\n---\n");
  put(cwd + "/.claude/commands/deploy.md", "---\ndescription: the command\n---\n");
  put(cwd + "/.claude/commands/lint.md", "---\ndescription: project lint\n---\n");
  put(home + "/.claude/commands/lint.md", "---\ndescription: user lint\n---\n");
  put(cwd + "/.claude/commands/frontend/build.md", "## Build it\n");
  put(cwd + "/.claude/commands/.hidden/x.md", "x\n");
  put(cwd + "/.claude/commands/UPPER.MD", "x\n");
  put(cwd + "/.claude/skills/.secret/SKILL.md", "x\n");
  // The capital F checks that the value is compared without regard to case.
  put(cwd + "/.claude/skills/quiet/SKILL.md", "---\nuser-invocable: False\n---\n");
  ASSERT_TRUE(base::MkdirAll(cwd + "/.claude/skills/empty", 0700));
  auto rows = Commands(home, cwd);
  // The three extra rows are /deploy, /lint and /frontend:build. The user's clear.md replaces a
  // built-in and so adds none.
  EXPECT_EQ(rows.size(), 47u + 3u);
  EXPECT_EQ(find(rows, "/clear")->source, "user");
  EXPECT_EQ(find(rows, "/clear")->description, "Wipe it");
  EXPECT_EQ(find(rows, "/deploy")->description, "the skill");
  EXPECT_EQ(find(rows, "/lint")->source, "project");
  EXPECT_EQ(find(rows, "/frontend:build")->description, "Build it");
  for (const char* gone : {"/.hidden:x", "/UPPER", "/.secret", "/quiet", "/empty"}) {
    EXPECT_EQ(find(rows, gone), nullptr) << gone;
  }
  // The home folder as working directory counts once, as the user's.
  EXPECT_EQ(find(Commands(home, home), "/clear")->source, "user");
}

TEST_F(CommandsTest, FrontMatter) {
  struct Case {
    std::string text, description, hint;
  };
  // Covers a folded multi-line value, quotes that are removed only when they match, the fallback
  // to the first heading, a block that never closes and CRLF line ends.
  const Case cases[] = {
      {"---\ndescription: >\n  Builds the\n  whole site\n---\n", "Builds the whole site", ""},
      {"---\ndescription: 'quoted'\nargument-hint: \"<x>\"\n---\n", "quoted", "<x>"},
      {"---\ndescription: \"mixed'\n---\n", "\"mixed'", ""},
      {"\n## Release checklist\nmore\n", "Release checklist", ""},
      {"---\ndescription: never closed\n", "", ""},
      {"---\r\ndescription: crlf\r\n---\r\n", "crlf", ""},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so a case must be read before the next one is written.
    put(cwd + "/c.md", c.text);
    frontmatter fm = readFrontmatter(cwd + "/c.md");
    protocol::CommandInfo row = commandInfo("c", fm.fields, fm.body, "user", "");
    EXPECT_EQ(row.description, c.description) << c.text;
    EXPECT_EQ(row.argument_hint, c.hint) << c.text;
  }
  EXPECT_FALSE(readFrontmatter(cwd + "/none.md").ok);
  EXPECT_EQ(oneLineDescription(std::string(240, 'd')), std::string(240, 'd'));
  // The two blanks collapse to one, leaving 238 + 1 + 60 = 299 characters. The first 239 end in
  // that blank, which is dropped before the ellipsis.
  EXPECT_EQ(oneLineDescription(std::string(238, 'd') + "  " + std::string(60, 'e')), std::string(238, 'd') + "…");
}

TEST_F(CommandsTest, PluginsEnabledAndInstalledForThisProject) {
  const std::string tools = base::Join(dir, "plugins", "tools");
  const std::string other = base::Join(dir, "plugins", "other");
  put(tools + "/commands/frontend/build.md", "---\ndescription: Build\n---\n");
  put(other + "/skills/ship/SKILL.md", "---\ndescription: Ship\n---\n");
  put(other + "/commands/off.md", "x\n");
  // The user's settings switch on all three plugins, and the project's local file then takes one
  // back.
  put(home + "/.claude/settings.json", R"({"enabledPlugins":{"tools@market":true,"other@m":true,"off@m":true}})");
  put(cwd + "/.claude/settings.local.json", R"({"enabledPlugins":{"off@m":false}})");
  // The first install of "tools" belongs to another project and has to be passed over for the
  // second. "other" is accepted because its project path is the working directory.
  put(home + "/.claude/plugins/installed_plugins.json",
      R"({"plugins":{
        "tools@market":[{"scope":"project","projectPath":"/elsewhere","installPath":"/nowhere"},
                        {"scope":"user","installPath":")" + tools + R"("}],
        "other@m":[{"scope":"project","projectPath":")" + cwd + R"(","installPath":")" + other + R"("}],
        "off@m":[{"scope":"user","installPath":")" + other + R"("}]}})");
  auto rows = Commands(home, cwd);
  const auto* build = find(rows, "/tools:frontend:build");
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->plugin, "tools");
  EXPECT_EQ(build->source, "plugin");
  ASSERT_NE(find(rows, "/other:ship"), nullptr);
  // This row comes from the file off.md inside "other". The plugin "off" points at the same
  // folder, so the files for "/off:off" do exist and only the setting keeps that name out.
  EXPECT_NE(find(rows, "/other:off"), nullptr);
  EXPECT_EQ(find(rows, "/off:off"), nullptr);  // switched off by the project
  // Expects the temporary folder to lie outside a repository; inside one, the parents' folders
  // would be listed too.
  EXPECT_EQ(projectClaudeDirs(cwd), (std::vector<std::string>{cwd + "/.claude"}));
}

}  // namespace
}  // namespace pellora::claude
