/*
 * Pins the merged command list and the lookups on names and paths. The first test passes empty
 * directories to see the built-ins alone; the second lays out skill folders in a temporary tree,
 * with clashing names and odd entries, and reads them back through `Commands`; the third feeds
 * fixed inputs to the small functions. `Find` picks single rows out of a list for the first two.
 */
#include "antigravity/commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "antigravity/agy_testing.h"

namespace pellora::antigravity {
namespace {

using agytest::Put;

// Returns a pointer into the caller's list, or nullptr if the name is absent, so the list must
// outlive the result.
const protocol::CommandInfo* Find(const std::vector<protocol::CommandInfo>& list, const std::string& name) {
  for (const auto& c : list) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(CommandsTest, BuiltinsAlone) {
  const auto list = Commands("", "");
  // Changes with each row added to or removed from the built-in table.
  ASSERT_EQ(list.size(), 35u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  for (const auto& c : list) EXPECT_EQ(c.source, "builtin") << c.name;
  const auto* effort = Find(list, "/effort");
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->argument_hint, "[low|medium|high]");
  EXPECT_TRUE(effort->interactive && effort->menu_only_without_args);
  EXPECT_TRUE(Find(list, "/usage")->panel);
}

// Each file below stands for one rule of the merge or of reading a skill folder; the expectations
// follow in much the same order.
TEST(CommandsTest, SkillsOfTheFiveDirectories) {
  agytest::Brain tmp;
  const std::string home = tmp.root() + "/home", cwd = tmp.root() + "/proj";
  const std::string project = cwd + "/.agents/skills", user = home + "/.gemini/skills",
                    builtin = home + "/.gemini/antigravity-cli/builtin/skills";
  Put(project + "/compact/SKILL.md", "---\nname: compact\n---\n");
  // The folded block scalar has to come out as one line, "Ship it to prod". The user's skill of
  // the same name, written next, must lose to this one.
  Put(project + "/deploy/SKILL.md", "---\ndescription: >\n  Ship it\n  to prod\n---\n");
  Put(user + "/deploy/SKILL.md", "---\ndescription: user one\n---\n");
  Put(user + "/bare/SKILL.md", "no front matter");
  // "TRUE" disables the skill despite its case, while the "yes" of the next one leaves it listed.
  Put(user + "/quiet/SKILL.md", "---\ndisable-slash-command: TRUE\n---\n");
  Put(user + "/loud/SKILL.md", "---\ndisable-slash-command: yes\ndescription: \"quoted\"\n---\n");
  Put(user + "/-bad/SKILL.md", "");
  Put(user + "/.hidden/SKILL.md", "");
  // A plain file where a skill folder would be is passed over.
  Put(user + "/file", "");
  // A lone quote has no partner to strip and stays as the description. The folder is reached only
  // through the symlink, which shows that links are followed.
  Put(tmp.root() + "/elsewhere/linked/SKILL.md", "---\ndescription: '\n---\n");
  ASSERT_TRUE(base::Symlink(tmp.root() + "/elsewhere/linked", user + "/linked"));
  Put(builtin + "/automation/SKILL.md", "");
  Put(builtin + "/helper/SKILL.md", "");
  // The same name as a hidden built-in skill, but in a user directory: it must appear, with source
  // "user".
  Put(home + "/.gemini/config/skills/automation/SKILL.md", "");

  // The trailing "/./" checks that the working directory is cleaned before it is joined.
  const auto list = Commands(home, cwd + "/./");
  EXPECT_EQ(Find(list, "/compact")->source, "builtin");
  EXPECT_EQ(Find(list, "/deploy")->source, "project");
  EXPECT_EQ(Find(list, "/deploy")->description, "Ship it to prod");
  EXPECT_TRUE(Find(list, "/deploy")->skill);
  EXPECT_EQ(Find(list, "/bare")->description, "");
  EXPECT_FALSE(Find(list, "/quiet"));
  EXPECT_EQ(Find(list, "/loud")->description, "quoted");
  EXPECT_FALSE(Find(list, "/-bad"));
  EXPECT_FALSE(Find(list, "/.hidden"));
  EXPECT_FALSE(Find(list, "/file"));
  EXPECT_EQ(Find(list, "/linked")->description, "'");
  EXPECT_EQ(Find(list, "/automation")->source, "user");
  EXPECT_EQ(Find(list, "/helper")->source, "builtin");
}

TEST(CommandsTest, AliasesListsAndSources) {
  EXPECT_EQ(CanonicalCommand("/new"), "/clear");
  EXPECT_EQ(CanonicalCommand("/plan"), "/plan");
  EXPECT_TRUE(TerminalOnly("/record"));  // an alias of /voice
  EXPECT_FALSE(TerminalOnly("/clear"));
  EXPECT_TRUE(IsServerCommand("/grill-me"));
  EXPECT_FALSE(IsServerCommand("/clear"));
  const struct {
    std::string path, source, plugin;
  } sources[] = {
      {"/h/.gemini/antigravity-cli/builtin/plugins/x/SKILL.md", "builtin", ""},
      {"/h/.gemini/plugins/tools@market/skills/a/SKILL.md", "plugin", "tools"},
      {"/w/.agents/skills/a/SKILL.md", "project", ""},
      {"/h/.gemini/skills/a/SKILL.md", "user", ""},
  };
  // The first path also contains "/plugins/", so it fails if the built-in test no longer comes
  // first.
  for (const auto& c : sources) {
    EXPECT_EQ(SkillSource(c.path).source, c.source) << c.path;
    EXPECT_EQ(SkillSource(c.path).plugin, c.plugin) << c.path;
  }
  auto skill = SkillCommand("/x", "a\n  b", "user", "p");
  EXPECT_EQ(skill.description, "a b");
  EXPECT_TRUE(skill.skill);
  // The two sides of the length limit: 240 characters pass whole, 241 become 239 and the ellipsis.
  EXPECT_EQ(oneLineDescription(std::string(240, 'd')), std::string(240, 'd'));
  EXPECT_EQ(oneLineDescription(std::string(241, 'd')), std::string(239, 'd') + "…");
}

}  // namespace
}  // namespace pellora::antigravity
