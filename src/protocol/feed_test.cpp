/*
 * Pins down how feed entries are made, shortened for the apps and turned into JSON. Entries are
 * built by NewFeedEntry, directly or through the Entry helper, so a body over the cap is already
 * cut before CompactEntry sees it. Tables of named cases drive the text functions, and a failing
 * case prints its name. The JSON tests compare exact text, so member order, escaping and the
 * choice of members left out all count as behaviour. The tests share no state and can run in any
 * order.
 */
#include "protocol/feed.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// Repeats a character given as its UTF-8 bytes. The std::string fill constructor repeats a single
// byte, which is not enough for "é": Runes("é", 160) is 160 code points but 320 bytes.
std::string Runes(std::string_view rune, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += rune;
  return out;
}

TEST(NewFeedEntry, SetsMembersAndCapsTheBody) {
  auto entry = NewFeedEntry("rec1", "tool_result", "ok", "Bash", true, At(1));
  EXPECT_EQ(entry.id, "rec1");
  EXPECT_EQ(entry.kind, "tool_result");
  EXPECT_EQ(entry.body, "ok");
  EXPECT_EQ(entry.tool, "Bash");
  EXPECT_TRUE(entry.is_error);
  EXPECT_FALSE(entry.truncated);
  EXPECT_EQ(entry.ts, At(1));
  // Members that NewFeedEntry has no parameter for start empty; a caller sets them afterwards, as
  // the JSON test does with key, command and scene.
  EXPECT_TRUE(entry.key.empty() && entry.command.empty() && entry.scene_id.empty() && entry.scene.is_null());

  // Spelled out instead of using kFeedTruncatedNotice, so that a change of the constant fails
  // here. Its 21 bytes fix where a long body is cut: 65536 - 21 = 65515 bytes can be kept.
  const std::string notice = "\n[... truncated ...]\n";
  ASSERT_EQ(notice.size(), 21u);

  struct Case {
    std::string name;
    std::string body;
    std::string kept;  // expected body before the notice; the whole body when not cut
    bool truncated;
  };
  // Byte 65515 is the second byte of "é" (bytes 65514 and 65515).
  std::string split_two = std::string(65514, 'a') + "é" + std::string(100, 'b');
  // Bytes 65513..65516 are one four-byte character.
  std::string split_four = std::string(65513, 'a') + "🎙" + std::string(100, 'b');
  // A character that ends right before byte 65515 is kept.
  std::string ends_before = std::string(65513, 'a') + "é" + std::string(100, 'b');
  // A cut at 65515 keeps bytes 0 to 65514. In split_two that would leave half of "é", so the cut
  // steps back one byte to 65514; in split_four it steps back two, to 65513. The last case has no
  // byte that starts a character, so stepping back must stop at zero, and the notice is all that
  // remains.
  const Case cases[] = {
      {"empty", "", "", false},
      {"exactly the cap", std::string(65536, 'a'), std::string(65536, 'a'), false},
      {"one byte over", std::string(65537, 'a'), std::string(65515, 'a'), true},
      {"cut inside a two-byte character", split_two, std::string(65514, 'a'), true},
      {"cut inside a four-byte character", split_four, std::string(65513, 'a'), true},
      {"character before the cut", ends_before, std::string(65513, 'a') + "é", true},
      {"all continuation bytes", std::string(70000, '\x80'), "", true},
  };
  for (const auto& c : cases) {
    auto capped = NewFeedEntry("", "assistant_text", c.body, "", false, At(0));
    EXPECT_EQ(capped.truncated, c.truncated) << c.name;
    EXPECT_EQ(capped.body, c.truncated ? c.kept + notice : c.kept) << c.name;
    // A bound and not an equality, because stepping back leaves the body under the cap: the
    // two-byte case ends at 65514 + 21 = 65535 bytes.
    EXPECT_LE(capped.body.size(), 65536u) << c.name;
  }
  // One-byte characters need no stepping back, so here the cut body fills the cap exactly.
  EXPECT_EQ(NewFeedEntry("", "user_text", std::string(65537, 'a'), "", false, At(0)).body.size(), 65536u);
}

TEST(OneLineForm, TrimsCutsAtLineBreakAndAt160CodePoints) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
    bool cut;
  };
  // The outer blanks have to go before the line break is looked for, or "\n\nonly\n" would give an
  // empty first line. The first line must also end without blanks or "\r" once it is cut. Trimming
  // alone does not count as a cut; dropping a line or shortening does.
  const Case cases[] = {
      {"plain", "ok", "ok", false},
      {"trimmed, Unicode blanks too", "\u00a0 ok \t\u3000", "ok", false},
      {"two lines", "  first line  \nsecond", "first line", true},
      {"CRLF", "first\r\nsecond", "first", true},
      {"break only at the ends is trimmed away", "\n\nonly\n", "only", false},
      {"160 code points stay", Runes("é", 160), Runes("é", 160), false},
      {"161 become 159 and an ellipsis", Runes("é", 161), Runes("é", 159) + "…", true},
      {"161 ASCII", std::string(161, 'x'), std::string(159, 'x') + "…", true},
      {"long first line of two", std::string(200, 'x') + "\nmore", std::string(159, 'x') + "…", true},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    auto line = OneLineForm(c.in);
    EXPECT_EQ(line.text, c.out) << c.name;
    EXPECT_EQ(line.cut, c.cut) << c.name;
  }
  // The limit counts code points, not bytes: "ж" takes two bytes and "…" three, so this text is
  // 159 * 2 + 3 = 321 bytes long and still within it.
  EXPECT_EQ(base::RuneCount(OneLineForm(Runes("ж", 500)).text), 160u);
}

// A fixed list of member names is tried first, then the remaining members, and in both rounds a
// value counts only if it is a string that is not blank. Input that is not an object describes
// itself.
TEST(DescribeToolCall, PicksTheMemberThatSaysMost) {
  struct Case {
    std::string name;
    std::string input;
    std::string description;
  };
  // In byte order "B" (0x42) comes before "a" (0x61) and "b" (0x62), so the pick among unlisted
  // members does not depend on how the input was written. A JSON string that is not inside an
  // object keeps its quotes, since the raw input is returned and not the parsed value.
  const Case cases[] = {
      {"description first", R"({"command":"ls","description":" List files "})", "List files"},
      {"listed order, not input order", R"({"url":"http://x","file_path":"/a/b.go"})", "/a/b.go"},
      {"blank listed members skipped", R"({"description":"  ","file_path":"","path":"\t","command":"make"})",
       "make"},
      {"non-string listed members skipped", R"({"description":5,"command":["ls"],"skill":"pdf"})", "pdf"},
      {"only blanks listed, another member", R"({"description":" ","command":"","zeta":"  other value "})",
       "other value"},
      {"others in byte order of names", R"({"b":"second","B":"upper first","a":"  "})", "upper first"},
      {"nothing usable", R"({"description":"","count":3,"flag":true})", ""},
      {"empty object", "{}", ""},
      {"null is an object without members", "null", ""},
      {"not an object: a list", R"(["ls"])", R"(["ls"])"},
      {"not JSON", "just text", "just text"},
      {"a string", R"("ls")", R"("ls")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeToolCall(c.input), c.description) << c.name;
}

// Goes through NewFeedEntry so that an oversized body arrives cut and flagged, which long_call
// below relies on. The id, time and error flag are fixed because the tests that use this helper do
// not look at them.
FeedEntry Entry(std::string kind, std::string tool, std::string body) {
  return NewFeedEntry("r", std::move(kind), body, std::move(tool), false, At(0));
}

TEST(CompactEntry, ShortensCallsAndResults) {
  // Inside the raw string the \n is a JSON escape of two characters and becomes a line break only
  // when the input is parsed. The command is then two lines long, its second line is dropped, and
  // that sets the flag.
  auto call = Entry("tool_call", "Bash", R"({"command":"go test ./...\nmore","description":""})");
  auto compact = CompactEntry(call);
  EXPECT_EQ(compact.body, "go test ./...");
  EXPECT_TRUE(compact.truncated);
  EXPECT_EQ(compact.tool, "Bash");
  EXPECT_EQ(call.body, R"({"command":"go test ./...\nmore","description":""})");  // input unchanged

  // These are real line breaks. Trimming removes the last one, but the one after PASS stays inside
  // the text, so the result is cut there.
  auto result = Entry("tool_result", "Bash", "  PASS  \nok  pkg 0.1s\n");
  compact = CompactEntry(result);
  EXPECT_EQ(compact.body, "PASS");
  EXPECT_TRUE(compact.truncated);

  // The flag is the one-line form's, replacing the entry's own.
  auto flagged = Entry("tool_result", "Bash", "ok");
  flagged.truncated = true;
  EXPECT_FALSE(CompactEntry(flagged).truncated);

  // A call whose input NewFeedEntry cut is no longer JSON: its own text is
  // the description, and its first line is kept.
  auto long_call = Entry("tool_call", "Read", R"({"file_path":"/a"})" + std::string(70000, ' '));
  // 18 bytes of JSON and 70000 blanks exceed the cap, so the body now ends with the notice on a
  // line of its own. Compacting drops that line, which keeps the flag set, and trims the padding
  // off the first.
  ASSERT_TRUE(long_call.truncated);
  compact = CompactEntry(long_call);
  EXPECT_EQ(compact.body, R"({"file_path":"/a"})");
  EXPECT_TRUE(compact.truncated);
}

TEST(CompactEntry, LeavesOtherKindsAndNotedResultsWhole) {
  // Longer than 160 code points and with a second line, so either way of shortening would show.
  std::string long_text = std::string(500, 'x') + "\nsecond line";
  for (std::string kind : {"assistant_text", "user_text", "notice", "error", "command_output"}) {
    auto entry = Entry(kind, "", long_text);
    EXPECT_EQ(CompactEntry(entry).body, long_text) << kind;
    EXPECT_FALSE(CompactEntry(entry).truncated) << kind;
  }

  const std::string sent = "Sent a.png\npellora-sent-file: {\"upload\":\"u1\"}";
  const std::string visual = "Shown\npellora-visual: {\"upload\":\"u2\"}";
  struct Case {
    std::string name;
    std::string tool;
    std::string body;
    bool whole;
  };
  // A whole result needs a tool name that starts with "mcp__" and ends in the right tool, with the
  // server name between them free, as mcp__x__show_chart shows. It also needs the prefix that
  // belongs to that tool, directly after a line break.
  const Case cases[] = {
      {"file sent", "mcp__pellora__send_file", sent, true},
      {"file sent, no mcp prefix", "__send_file", sent, false},
      {"file sent, note at the very start", "mcp__pellora__send_file", "pellora-sent-file: {}\nmore", false},
      {"file sent, other tool", "mcp__pellora__send_files", sent, false},
      {"table", "mcp__pellora__show_table", visual, true},
      {"chart", "mcp__x__show_chart", visual, true},
      {"visual note, other tool", "mcp__pellora__show_image", visual, false},
      {"visual, no mcp prefix", "pellora__show_chart", visual, false},
      {"table tool with a file note", "mcp__pellora__show_table", sent, false},
  };
  for (const auto& c : cases) {
    auto entry = Entry("tool_result", c.tool, c.body);
    auto compact = CompactEntry(entry);
    if (c.whole) {
      EXPECT_EQ(compact.body, c.body) << c.name;
    } else {
      // A shortened case needs a line break in its body. Without one, find gives npos, substr
      // returns the whole body, and a short case would pass whether or not it was shortened.
      EXPECT_EQ(compact.body, c.body.substr(0, c.body.find('\n'))) << c.name;
    }
  }
  // The kind counts as well: a call with the same tool and body is not a result.
  EXPECT_TRUE(IsSendFileResult(Entry("tool_result", "mcp__pellora__send_file", sent)));
  EXPECT_FALSE(IsSendFileResult(Entry("tool_call", "mcp__pellora__send_file", sent)));
  EXPECT_TRUE(IsVisualResult(Entry("tool_result", "mcp__pellora__show_chart", visual)));
  EXPECT_FALSE(IsVisualResult(Entry("tool_call", "mcp__pellora__show_chart", visual)));
}

TEST(FeedRecords, Json) {
  auto entry = NewFeedEntry("", "notice", "<b>", "", false, At(2));
  EXPECT_EQ(Encoded(entry), R"({"kind":"notice","ts":"1970-01-01T00:00:02Z","body":"\u003cb\u003e"})");

  entry = NewFeedEntry("r1", "assistant_text", "Done.", "", false, At(2));
  entry.key = "r1:text";
  entry.final = true;
  entry.queued = true;
  entry.is_error = true;
  entry.truncated = true;
  entry.command = "/review";
  entry.scene_id = "sc";
  // The scene must keep the member order it came with, so z stays ahead of a.
  entry.scene = *json::Parse(R"({"z":1,"a":[true,null]})");
  entry.tool = "T";
  std::string text = Encoded(entry);
  EXPECT_EQ(text, R"({"id":"r1","key":"r1:text","kind":"assistant_text","ts":"1970-01-01T00:00:02Z",)"
                  R"("body":"Done.","tool":"T","is_error":true,"truncated":true,"final":true,"queued":true,)"
                  R"("command":"/review","scene_id":"sc","scene":{"z":1,"a":[true,null]}})");
  auto back = json::Decode<FeedEntry>(text);
  ASSERT_TRUE(back);
  // FeedEntry has no operator==, so the decoded entry is encoded again and compared as text. This
  // works because all its members hold non-empty values above: one lost in reading would be
  // missing here.
  EXPECT_EQ(Encoded(*back), text);

  // Unset entries become null and an engaged but empty list becomes [], so the two can be told
  // apart. Empty summaries and an empty error are left out, yet a summary's text is written even
  // when empty.
  FeedHistoryEvent history{.session_id = "s"};
  EXPECT_EQ(Encoded(history), R"({"type":"feed_history","session_id":"s","entries":null})");
  history.entries.emplace();
  history.summaries = {{.turn_id = "t", .ts = At(3), .text = "", .unavailable = true}};
  history.error = "no transcript";
  EXPECT_EQ(Encoded(history), R"({"type":"feed_history","session_id":"s","entries":[],)"
                              R"("summaries":[{"turn_id":"t","ts":"1970-01-01T00:00:03Z","text":"","unavailable":true}],)"
                              R"("error":"no transcript"})");

  EXPECT_EQ(Encoded(FeedUnsubscribe{}), R"({"type":"feed_unsubscribe"})");
  EXPECT_EQ(Encoded(FeedTurnEndEvent{.session_id = "s", .turn_id = "t"}),
            R"({"type":"feed_turn_end","session_id":"s","turn_id":"t"})");
  EXPECT_EQ(Encoded(SentFileNote{.upload = "u", .name = "a.png", .bytes = 3, .media_type = "image/png"}),
            R"({"upload":"u","name":"a.png","bytes":3,"media_type":"image/png"})");
  EXPECT_EQ(Encoded(VisualNote{.upload = "u", .kind = "table", .summary = "table, 1 row by 2 columns"}),
            R"({"upload":"u","kind":"table","summary":"table, 1 row by 2 columns"})");
  // A string where a bool is due fails the whole decode; it is neither converted nor skipped.
  EXPECT_FALSE(json::Decode<FeedEntry>(R"({"final":"yes"})"));
}

TEST(FeedRecords, TableAndChartInputs) {
  auto table = json::Decode<TableSpec>(R"({"title":"T","columns":["a","b"],"rows":[["x",1.5],[true,null]]})");
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_TRUE(table->rows.has_value());
  ASSERT_EQ(table->rows->size(), 2u);
  // A null cell stays in its row as a value, so the row still has one cell per column.
  EXPECT_TRUE((*table->rows)[1][1].is_null());
  EXPECT_EQ(Encoded(*table), R"({"title":"T","columns":["a","b"],"rows":[["x",1.5],[true,null]]})");
  EXPECT_EQ(Encoded(TableSpec{}), R"({"columns":null,"rows":null})");
  EXPECT_FALSE(json::Decode<TableSpec>(R"({"rows":["x"]})"));

  // Each data point is a std::map, so its members come out sorted by name: n goes in first, but
  // day is written first.
  auto chart = json::Decode<ChartSpec>(R"({"kind":"bar","x":"day","y":"n","data":[{"n":3,"day":"Mon"}]})");
  ASSERT_TRUE(chart) << chart.error().Message();
  EXPECT_EQ(Encoded(*chart), R"({"kind":"bar","x":"day","y":"n","data":[{"day":"Mon","n":3}]})");
  EXPECT_FALSE(json::Decode<ChartSpec>(R"({"data":[1]})"));
}

}  // namespace
}  // namespace pellora::protocol
