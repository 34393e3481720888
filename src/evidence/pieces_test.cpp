/*
 * Checks how one turn's records become the pieces of its evidence: tasks, agents, edits, a
 * snippet, a question and sent files, plus small text helpers. Each test scripts a turn through
 * turnMaker's call and say, passes its t to a Builder method or a free function, and compares the
 * result. The fourth argument of call marks a failed result and the fifth puts the call before the
 * turn; leaving the result out leaves the call open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "evidence/evidence.h"
#include "evidence/evidence_testing.h"

namespace pellora::evidence {
namespace {

using ::testing::ElementsAre;
using evtest::turnMaker;

TEST(EvidencePiecesTest, TaskListReplayedOverTheWindow) {
  turnMaker m;
  m.call("TodoWrite", R"({"todos":[{"content":"old","status":"pending"}]})", "", false, true);
  // Replaces the earlier list whole, so "old" is gone. The item with blank content is dropped,
  // which leaves Read, Write and Test; Test names no status and keeps an empty one.
  m.call("TodoWrite", R"({"todos":[{"content":"Read","status":"completed"},{"content":"","status":"pending"},
                                   {"content":"Write","status":"in_progress"},{"content":"Test"}]})", "ok");
  // The result text gives id 9 although this task is fourth in the list, so the update below has
  // to match by id and not by position.
  m.call("TaskCreate", R"({"subject":"Ship it"})", "Task #9 created successfully");
  m.call("TaskUpdate", R"({"taskId":"9","status":"completed"})", "ok");
  // No task has id 77, so this deletion must leave the count at 4.
  m.call("TaskUpdate", R"({"taskId":"77","status":"deleted"})", "ok");
  auto list = Builder{}.tasks(m.t);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Text, "Read");
  EXPECT_EQ(list[2].Status, "");
  EXPECT_EQ(list[3].Text, "Ship it");
  EXPECT_EQ(list[3].Status, "completed");

  // Without the created text the id is the position; deleted tasks go.
  turnMaker k;
  k.call("TodoWrite", R"({"todos":[{"content":"a"},{"content":"b"},{"content":"c"}]})", "ok");
  k.call("TaskCreate", R"({"subject":"d"})", "done");
  k.call("TaskUpdate", R"({"taskId":"4","status":"deleted"})", "ok");
  EXPECT_EQ(Builder{}.tasks(k.t).size(), 3u);

  // A turn that touched no task tool shows none, even after an earlier one.
  turnMaker quiet;
  quiet.call("TodoWrite", R"({"todos":[{"content":"a"}]})", "ok", false, true);
  quiet.call("Bash", R"({"command":"ls"})", "x");
  EXPECT_TRUE(Builder{}.tasks(quiet.t).empty());
}

TEST(EvidencePiecesTest, Agents) {
  turnMaker m;
  m.call("Agent", R"({"description":"finished"})", "report");
  // A call with no result yet counts as running.
  m.call("Task", R"({"description":"running"})");
  // A background launch gets its result at once while the agent works on, so the text has to
  // decide, here even behind leading spaces.
  m.call("Agent", R"({"description":"background"})", "  Async agent launched: a1");
  m.call("Agent", R"({"description":"failed"})", "boom", true);
  // Without a description there is nothing to show: five calls give four rows.
  m.call("Agent", R"({"prompt":"no description"})", "x");
  auto list = Builder{}.agents(m.t);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_FALSE(list[0].Running || list[0].Failed);
  EXPECT_TRUE(list[1].Running);
  EXPECT_TRUE(list[2].Running);
  EXPECT_TRUE(list[3].Failed);
}

TEST(EvidencePiecesTest, Edits) {
  turnMaker m;
  m.call("Edit", R"({"file_path":"/home/u/app/src/notes.md","old_string":"a","new_string":"b\nc"})", "ok");
  m.call("Edit", R"({"file_path":"/home/u/app/src/notes.md","old_string":"longer old","new_string":"longer new"})", "ok");
  m.call("MultiEdit", R"({"file_path":"/home/u/app/src/notes.md","edits":[{"old_string":"x","new_string":"y"}]})", "ok");
  // A failed edit changes nothing on disk. Counted by mistake, it would raise the added lines
  // below from 4 to 7.
  m.call("Edit", R"({"file_path":"/home/u/app/src/notes.md","old_string":"failed","new_string":"x\nx\nx"})", "no", true);
  m.call("Write", R"({"file_path":"/tmp/notes.md","content":"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"})",
         "File created successfully at: /tmp/notes.md");
  // The path begins with the root as text but climbs out of it through "..", so it must not be
  // shortened as if it lay inside.
  m.call("Write", R"({"file_path":"/home/u/app/../other/x.md","content":"x"})", "ok");
  m.call("Edit", R"({"file_path":"","old_string":"a","new_string":"b"})", "ok");
  auto list = Builder{}.edits(m.t, "/home/u/app");
  ASSERT_EQ(list.size(), 3u);
  // The expected order follows the size of the change, 10 lines, then 4 + 3, then 1, and not the
  // order of the calls.
  EXPECT_EQ(list[0].Path, "/tmp/notes.md");
  EXPECT_TRUE(list[0].Created);
  // The text ends in a newline, which must not count as an eleventh line.
  EXPECT_EQ(list[0].Add, 10);
  EXPECT_EQ(list[0].Del, 0);
  EXPECT_EQ(list[0].OldText, "");
  EXPECT_EQ(list[1].Path, "src/notes.md");
  EXPECT_EQ(list[1].Abs, "/home/u/app/src/notes.md");
  // Sums the three edits that succeeded: 2 + 1 + 1 lines added and 1 + 1 + 1 removed.
  EXPECT_EQ(list[1].Add, 4);
  EXPECT_EQ(list[1].Del, 3);
  // The texts kept are those of the second edit, the longest of the three, rather than of the
  // first or the last.
  EXPECT_EQ(list[1].OldText, "longer old");
  EXPECT_EQ(list[1].NewText, "longer new");
  // Relative paths are lexical: a path that only climbs out keeps its form.
  EXPECT_EQ(list[2].Path, "/home/u/app/../other/x.md");
}

TEST(EvidencePiecesTest, Snippets) {
  // Each text becomes a record of its own through say; a want of nullopt means that no snippet may
  // be found.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<snippet> want;
  };
  // One single line, so that only its length can rule the block out.
  const std::string big(1501, 'x');
  std::string sixteen;
  // Sixteen lines of 5 characters make just 80, so only the number of lines can rule this block
  // out.
  for (int i = 0; i < 16; ++i) sixteen += "line\n";
  const std::vector<Case> cases = {
      {"bash prompt signs", {"Run:\n```bash\n$ npm test\n```"}, snippet{"shell", "npm test", true}},
      {"bare command", {"```\ngit push origin main\n```"}, snippet{"shell", "git push origin main", true}},
      {"bare assignment", {"```\nx = 1\n```"}, snippet{"", "x = 1", false}},
      {"bare function", {"```\nfunc main() {\n}\n```"}, snippet{"", "func main() {\n}", false}},
      {"language name", {"```py\nprint(1)\n```"}, snippet{"python", "print(1)", false}},
      {"last block of the record", {"```go\na()\n```\nand\n```ts\nb()\n```"}, snippet{"typescript", "b()", false}},
      {"too long", {"```\n" + big + "\n```"}, std::nullopt},
      {"too many lines", {"```\n" + sixteen + "```"}, std::nullopt},
      {"no fence", {"plain"}, std::nullopt},
  };
  for (const Case& c : cases) {
    turnMaker m;
    for (const auto& t : c.texts) m.say(t);
    auto got = snippetIn(m.t);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // A case that wants none has already passed here, and reading through the empty optional would
    // be undefined.
    if (!got) continue;
    EXPECT_EQ(got->Lang, c.want->Lang) << c.name;
    EXPECT_EQ(got->Source, c.want->Source) << c.name;
    EXPECT_EQ(got->Shell, c.want->Shell) << c.name;
  }
  // A long last block gives none, though an earlier record holds a small one.
  turnMaker m;
  m.say("```\nls\n```");
  m.say("```\n" + big + "\n```");
  EXPECT_FALSE(snippetIn(m.t));
}

TEST(EvidencePiecesTest, Questions) {
  turnMaker m;
  // This call has a result, so its question is settled and must not be returned.
  m.call("AskUserQuestion", R"({"questions":[{"question":"Answered?","options":[{"label":"x"}]}]})", "x");
  m.call("AskUserQuestion",
         R"({"questions":[{"question":" Merge now? ","options":[{"label":"Merge"},{"label":"  "},{"label":"Wait"}]}]})");
  // The open call wins over the question in the text.
  auto q = askedIn("Shall I?", &m.t);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Asked);
  EXPECT_EQ(q->Text, "Merge now?");
  ASSERT_EQ(q->Options.size(), 2u);
  EXPECT_EQ(q->Options[0].id, "opt-1");
  // The blank second label is left out but still uses up its number, so "Wait" is opt-3 and not
  // opt-2.
  EXPECT_EQ(q->Options[1].id, "opt-3");
  EXPECT_EQ(q->Options[1].reply, "Wait");

  turnMaker answered;
  answered.call("AskUserQuestion", R"({"questions":[{"question":"Answered?"}]})", "x");
  // With no open call the text is used, and only its closing question is kept, without the
  // sentence before it.
  auto fromText = askedIn("All tests pass. Want me to open the pull request?", &answered.t);
  ASSERT_TRUE(fromText);
  EXPECT_FALSE(fromText->Asked);
  EXPECT_EQ(fromText->Text, "Want me to open the pull request?");
  EXPECT_TRUE(fromText->Options.empty());
  // A question mark alone is not enough. The null turn also shows that askedIn can work from the
  // text by itself.
  EXPECT_FALSE(askedIn("Ready?", nullptr));
  EXPECT_FALSE(askedIn("No question here.", nullptr));

  for (const char* yes : {"Should I merge it now?", "Is that OK?", "So, want me to push?"}) EXPECT_TRUE(yesNo(yes)) << yes;
  // The first opens just like a yes/no question but offers two choices, so a plain yes would not
  // answer it.
  for (const char* no : {"Should I merge or rebase?", "Which branch?"}) EXPECT_FALSE(yesNo(no)) << no;
}

TEST(EvidencePiecesTest, SentFiles) {
  evtest::tempDir dir;
  const std::string shot = "1712345678-1-0123456789abcdef0123456789abcdef.png";
  std::ofstream(dir.file(shot)) << "png";
  (void)base::MkdirAll(dir.file("1712345678-2-0123456789abcdef0123456789abcdef.png"), 0700);
  // Builds a result as a sentence followed by a marker line with JSON. The upload name goes in
  // unescaped, so it must already be valid inside a JSON string.
  auto note = [](const std::string& upload) {
    return "Sent shot.png (image/png, 3 B) to the user's Pellora app; it shows in this session's conversation.\n"
           "pellora-sent-file: {\"upload\":\"" + upload + "\",\"name\":\"shot.png\",\"bytes\":3,\"media_type\":\"image/png\"}";
  };
  turnMaker m;
  m.call("mcp__pellora__send_file", "{}", note(shot));
  m.call("mcp__pellora__send_file", "{}", note(shot), true);
  // The four backslashes in the source are two in the JSON and one in the decoded name, which
  // makes it a backslash path.
  for (const char* bad : {"..", ".", "../x.png", "sub/x.png", "a\\\\b.png",
                          "1712345678-3-0123456789abcdef0123456789abcdef.png",  // missing
                          "1712345678-2-0123456789abcdef0123456789abcdef.png"}) {  // a directory
    m.call("mcp__pellora__send_file", "{}", note(bad));
  }
  m.call("mcp__pellora__send_file", "{}", "no note");
  Builder b;
  b.Uploads = dir.path;
  auto files = b.sentFiles(m.t);
  // Ten calls give one file: the failed repeat, the seven bad names and the result without a
  // marker line all drop out.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].upload, shot);
  EXPECT_EQ(files[0].media_type, "image/png");

  // Without an uploads folder to look in, the name alone decides.
  turnMaker dots;
  // "x.png" is a plain file name, yet it lacks the digits-digits-hex form of an upload name and is
  // refused. The bare tool name is accepted like the prefixed one.
  for (const char* bad : {"..", ".", "x.png"}) dots.call("send_file", "{}", note(bad));
  dots.call("send_file", "{}", note(shot));
  auto named = Builder{}.sentFiles(dots.t);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].upload, shot);
}

TEST(EvidencePiecesTest, SmallHelpers) {
  EXPECT_EQ(plural(1, "agent"), "1 agent");
  EXPECT_EQ(plural(3, "agent"), "3 agents");
  EXPECT_EQ(plural(0, "file"), "0 files");
  EXPECT_EQ(plural(2, "branch"), "2 branches");
  EXPECT_EQ(plural(2, "push"), "2 pushes");
  EXPECT_EQ(plural(2, "pass"), "2 passes");
  EXPECT_EQ(lineCount(""), 0);
  EXPECT_EQ(lineCount("a"), 1);
  // Newlines at the end add no lines, so this gives 2 and not 3, yet a lone newline still counts
  // as 1.
  EXPECT_EQ(lineCount("a\nb\n\n"), 2);
  EXPECT_EQ(lineCount("\n"), 1);
  EXPECT_TRUE(looksLikeCommand("$ sudo apt-get install x"));
  EXPECT_TRUE(looksLikeCommand("make\nmore"));
  // A capitalised phrase and the opening of a code block both look like a word with arguments, but
  // neither may pass as a command.
  EXPECT_FALSE(looksLikeCommand("Foo bar"));
  EXPECT_FALSE(looksLikeCommand("if x {"));
}

}  // namespace
}  // namespace pellora::evidence
