/*
 * Checks the merged command list against skill trees built in a temporary folder, and the front
 * matter reader and name rule on their own. Tests that call Commands first clear CODEX_HOME, since
 * a value from the developer's shell would bring in real skills and upset the exact counts. Rows
 * are then looked up by name to see which of several same-named skills won.
 */
#include "codex/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codex/codex_testing.h"

namespace pellora::codex {
namespace {

using codextest::Put;

// CODEX_HOME unset for the test's length, as it was before afterwards.
class CodexHomeUnset {
 public:
  CodexHomeUnset() {
    if (const char* v = std::getenv("CODEX_HOME")) saved_ = v;
    ::unsetenv("CODEX_HOME");
  }
  // Does nothing when the variable was unset before, so a test that sets it has to unset it
  // itself.
  ~CodexHomeUnset() {
    if (saved_) ::setenv("CODEX_HOME", saved_->c_str(), 1);
  }

 private:
  // Tells a variable that was unset from one that was set to an empty string.
  std::optional<std::string> saved_;
};

// The pointer leads into `rows` and lasts only as long as that vector; null means there is no such
// command.
const protocol::CommandInfo* find(const std::vector<protocol::CommandInfo>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

void skill(const std::string& folder, const std::string& front) { Put(folder + "/SKILL.md", front); }

// With neither home nor working directory there is no skill folder to read, so the table alone
// remains.
TEST(CommandsTest, BuiltinsAlone) {
  CodexHomeUnset unset;
  const auto rows = Commands("", "");
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  for (const auto& r : rows) EXPECT_EQ(r.source, "builtin") << r.name;
  const auto* review = find(rows, "/review");
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->argument_hint, "[instructions]");
  EXPECT_TRUE(review->interactive);
  EXPECT_TRUE(review->menu_only_without_args);
  EXPECT_TRUE(find(rows, "/diff")->panel);
  EXPECT_FALSE(find(rows, "/diff")->skill);
}

TEST(CommandsTest, SkillFoldersInOrder) {
  CodexHomeUnset unset;
  codextest::TempDir dir;
  const std::string home = dir / "home";
  const std::string repo = dir / "repo";
  // The .git folder marks where the walk up from the working directory must stop.
  ASSERT_TRUE(base::MkdirAll(repo + "/.git", 0755));
  const std::string cwd = repo + "/pkg/web";
  skill(cwd + "/.agents/skills/deploy", "---\nname: deploy\ndescription: near\n---\n");
  skill(repo + "/.agents/skills/deploy", "---\nname: deploy\ndescription: far\n---\n");
  skill(repo + "/.agents/skills/review", "---\nname: review\n---\n");
  skill(repo + "/.agents/skills/bad", "---\nname: has blank\n---\n");
  skill(repo + "/.agents/skills/.hidden", "---\nname: hidden\n---\n");
  Put(repo + "/.agents/skills/plain-file", "not a folder");
  // With no front matter the skill takes its folder's name and an empty description.
  skill(repo + "/.agents/skills/bare", "no front matter\n");
  skill(dir / ".agents/skills/above", "---\nname: above\n---\n");  // above the repository root
  skill(home + "/.codex/skills/folded", "---\nname: \"folded\"\ndescription: >\n  one\n  two\n\n  three\n---\n");
  skill(home + "/.agents/skills/mine", "---\nname: 'mine'\ndescription: " + std::string(300, 'd') + "\n---\n");
  skill(home + "/.codex/skills/.system/mine", "---\nname: mine\ndescription: system\n---\n");
  skill(home + "/.codex/skills/.system/sys", "---\nname: sys\n---\n");

  const auto rows = Commands(home, cwd);
  // The five are deploy, bare, folded, mine and sys. The project's review loses to the built-in,
  // and the others are refused or out of reach.
  EXPECT_EQ(rows.size(), 41u + 5u);
  EXPECT_EQ(find(rows, "/deploy")->description, "near");
  EXPECT_EQ(find(rows, "/deploy")->source, "project");
  EXPECT_TRUE(find(rows, "/deploy")->skill);
  EXPECT_EQ(find(rows, "/review")->source, "builtin");
  EXPECT_FALSE(find(rows, "/review")->skill);
  EXPECT_EQ(find(rows, "/has blank"), nullptr);
  EXPECT_EQ(find(rows, "/hidden"), nullptr);
  EXPECT_EQ(find(rows, "/plain-file"), nullptr);
  EXPECT_EQ(find(rows, "/above"), nullptr);
  EXPECT_EQ(find(rows, "/bare")->description, "");
  // The folded text ends at the blank line, so "three" is left out.
  EXPECT_EQ(find(rows, "/folded")->description, "one two");
  EXPECT_EQ(find(rows, "/folded")->source, "user");
  // 300 letters are cut to 239 and an ellipsis, 240 characters in all.
  EXPECT_EQ(find(rows, "/mine")->description, std::string(239, 'd') + "…");
  EXPECT_EQ(find(rows, "/mine")->source, "user");
  EXPECT_EQ(find(rows, "/sys")->source, "builtin");

  // CODEX_HOME names the user and system skill folders whatever the home is.
  ::setenv("CODEX_HOME", (home + "/.codex").c_str(), 1);
  const auto elsewhere = Commands(dir / "nobody", cwd);
  EXPECT_NE(find(elsewhere, "/folded"), nullptr);
  EXPECT_NE(find(elsewhere, "/sys"), nullptr);
  // This home has no .agents folder, so the user's "mine" is gone and the system skill of that
  // name shows through.
  EXPECT_EQ(find(elsewhere, "/mine")->description, "system");
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(Commands("", cwd).size(), 41u + 2u);  // deploy and bare: project skills only

  // Outside any repository only the folder's own skills count.
  skill(dir / "loose/.agents/skills/here", "---\nname: here\n---\n");
  skill(dir / ".agents/skills/up", "---\nname: up\n---\n");
  // No repository encloses this folder, so its parent's "up" is not searched.
  const auto loose = Commands("", dir / "loose");
  EXPECT_NE(find(loose, "/here"), nullptr);
  EXPECT_EQ(find(loose, "/up"), nullptr);
}

TEST(CommandsTest, FrontmatterAndNames) {
  codextest::TempDir dir;
  // Both block and continued lines are joined with blanks, and the "name: body" after the closing
  // fence must not replace "x".
  Put(dir / "a.md", "---\nname: x\ndescription: |-\n  line one\n  line two\nother: 'q'\n  more\n---\nname: body\n");
  const auto front = readSkillFrontmatter(dir / "a.md");
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->at("name"), "x");
  EXPECT_EQ(front->at("description"), "line one line two");
  EXPECT_EQ(front->at("other"), "q more");
  // Without a closing fence the fields still count.
  Put(dir / "open.md", "---\nname: y\n");
  EXPECT_EQ(readSkillFrontmatter(dir / "open.md")->at("name"), "y");
  EXPECT_FALSE(readSkillFrontmatter(dir / "missing.md").has_value());
  for (const char* good : {"a", "9lives", "ns:tool", "a.b_c-d"}) EXPECT_TRUE(skillName(good)) << good;
  for (const char* bad : {"", "-a", "a b", "é", "a/b"}) EXPECT_FALSE(skillName(bad)) << bad;
}

}  // namespace
}  // namespace pellora::codex
