/*
 * Passes hand-built entries to FeedTracker and compares the resulting records, often as joined
 * strings of kind, key, body and tool. Each tracker test keeps one tracker throughout, because the
 * remembered tool names and last command are part of what is checked; the order of the Convert
 * calls therefore matters. The closing test calls tagContent directly.
 */
#include "convo/feed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellora::convo {
namespace {

Entry make(std::string type, std::string uuid, std::vector<std::string> texts = {}) {
  Entry e;
  e.Type = std::move(type);
  e.UUID = std::move(uuid);
  e.Texts = std::move(texts);
  e.Timestamp = base::Time::Unix(1700000000, 0);
  return e;
}

// kind|key|body|tool for each record.
std::vector<std::string> shape(const std::vector<protocol::FeedEntry>& records) {
  std::vector<std::string> out;
  for (const auto& f : records) out.push_back(f.kind + "|" + f.key + "|" + f.body + "|" + f.tool);
  return out;
}

TEST(FeedTrackerTest, MessagesCallsAndResults) {
  FeedTracker t;
  // The blank first text gives no record but still uses up index 0, hence the key u1:1.
  EXPECT_EQ(shape(t.Convert(make("user", "u1", {"", "hello"}))), std::vector<std::string>{"user_text|u1:1|hello|"});

  Entry side = make("assistant", "s", {"x"});
  side.IsSidechain = true;
  EXPECT_TRUE(t.Convert(side).empty());
  EXPECT_TRUE(t.Convert(make("queue-operation", "q")).empty());
  EXPECT_TRUE(t.Convert(make("assistant", "a0", {"  ", "\n"})).empty());

  Entry a = make("assistant", "a1", {"Working."});
  a.Phase = "final_answer";
  a.ToolUses = {{"c1", "Bash", std::make_shared<const json::Value>(json::Value::parse(R"({"z":1,"a":{"y":"<b>","b":2}})"))},
                {"c2", "Read", nullptr}};
  const auto records = t.Convert(a);
  EXPECT_EQ(shape(records), (std::vector<std::string>{"assistant_text|a1:0|Working.|",
                                                       R"(tool_call|c1:call|{"a":{"b":2,"y":"\u003cb\u003e"},"z":1}|Bash)",
                                                       "tool_call|c2:call|{}|Read"}));
  EXPECT_TRUE(records[0].final);
  EXPECT_EQ(records[1].id, "c1");

  Entry results = make("user", "r1");
  // The first result for c1 takes the remembered name, so the repeat has none, just like zz, which
  // was never called.
  results.ToolResults = {{"c1", "out", true, false}, {"c1", "again", false, false}, {"zz", "stray", false, false}};
  const auto out = t.Convert(results);
  EXPECT_EQ(shape(out), (std::vector<std::string>{"tool_result|c1:result|out|Bash", "tool_result|c1:result|again|",
                                                   "tool_result|zz:result|stray|"}));
  EXPECT_TRUE(out[0].is_error);

  // Queued prompts, blank ones too.
  Entry queued = make("attachment", "q1", {" "});
  queued.Queued = true;
  const auto q = t.Convert(queued);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].key, "q1:queued:0");
  EXPECT_TRUE(q[0].queued);
  // Without the Queued flag an attachment yields nothing, even with text.
  EXPECT_TRUE(t.Convert(make("attachment", "q2", {"x"})).empty());

  // A long body is cut by NewFeedEntry.
  const auto big = t.Convert(make("user", "big", {std::string(70000, 'x')}));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_TRUE(big[0].truncated);
}

TEST(FeedTrackerTest, SystemRecords) {
  FeedTracker t;
  Entry end = make("system", "t1", {});
  end.Subtype = "turn_duration";
  // A turn end with no error and no interruption is not shown.
  EXPECT_TRUE(t.Convert(end).empty());
  end.TurnError = "The model is overloaded.";
  // With both set, the error notice comes first; the placeholder body appears because the entry
  // has no texts of its own.
  end.Interrupted = true;
  const auto both = t.Convert(end);
  EXPECT_EQ(shape(both), (std::vector<std::string>{"notice|t1:error|The model is overloaded.|error",
                                                    "user_text|t1:interrupted|[Request interrupted by user]|"}));
  EXPECT_TRUE(both[0].is_error);

  Entry notice = make("system", "n1", {"", "Context compacted"});
  notice.Subtype = "notice";
  notice.Notice = "compaction";
  // The kind of notice travels in the tool field, and the blank first text again leaves the index
  // at 1.
  EXPECT_EQ(shape(t.Convert(notice)), std::vector<std::string>{"notice|n1:notice:1|Context compacted|compaction"});
}

TEST(FeedTrackerTest, LocalCommands) {
  FeedTracker t;
  auto local = [](std::string uuid, std::string text) {
    Entry e = make("user", std::move(uuid), {std::move(text)});
    e.Local = true;
    return e;
  };
  // The name lacks its slash and the arguments are empty, so the body must gain the slash but no
  // trailing space.
  const auto model = t.Convert(local("l1", "<command-name>model</command-name>\n<command-args></command-args>"));
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0].body, "/model");
  EXPECT_EQ(model[0].command, "/model");

  // The prompt the command expands into is hidden, until a shown text.
  Entry meta = make("user", "m1", {"Expanded prompt"});
  meta.Meta = true;
  EXPECT_TRUE(t.Convert(meta).empty());
  // The second call shows that hiding does not wear off after one entry.
  EXPECT_TRUE(t.Convert(meta).empty());
  Entry metaResult = meta;
  metaResult.ToolResults = {{"c", "r", false, false}};
  // A tool result lifts the hiding, so both the text and the result appear.
  EXPECT_EQ(t.Convert(metaResult).size(), 2u);

  const auto out = t.Convert(local("l2", "<local-command-stdout>\x1b[1mSet model\x1b[0m</local-command-stdout>"));
  // The label is still /model from l1: the shown text above ended the hiding but did not forget
  // the command.
  EXPECT_EQ(shape(out), std::vector<std::string>{"command_output|l2:0|Set model|/model"});
  EXPECT_FALSE(out[0].is_error);

  EXPECT_EQ(t.Convert(local("l3", "<command-name>/review</command-name><command-args> 12 </command-args>"))[0].body,
            "/review 12");
  const auto shell = t.Convert(local("l4", "<bash-input> ls -la </bash-input>"));
  EXPECT_EQ(shell[0].body, "!ls -la");
  EXPECT_EQ(shell[0].command, "!");
  const auto errOnly = t.Convert(local("l5", "<bash-stdout></bash-stdout><bash-stderr>no such file</bash-stderr>"));
  // The label is now "!" because l4 replaced /review as the last command.
  EXPECT_EQ(shape(errOnly), std::vector<std::string>{"command_output|l5:0|no such file|!"});
  EXPECT_TRUE(errOnly[0].is_error);
  const auto both = t.Convert(local("l6", "<bash-stdout>a</bash-stdout><bash-stderr>b</bash-stderr>"));
  EXPECT_EQ(both[0].body, "a\nb");
  // Some standard output is present, so text on stderr does not make this an error.
  EXPECT_FALSE(both[0].is_error);
  EXPECT_EQ(t.Convert(local("l7", "plain output"))[0].body, "plain output");
  // Nothing is left once the escape and spaces are removed, so no empty record is made.
  EXPECT_TRUE(t.Convert(local("l8", "\x1b[0m  ")).empty());
  EXPECT_TRUE(t.Convert(local("l9", "<local-command-caveat>Caveat</local-command-caveat>")).empty());
  EXPECT_TRUE(t.Convert(local("l10", "<command-name>  </command-name>")).empty());

  // An assistant entry clears the hiding.
  t.Convert(make("assistant", "a", {"ok"}));
  // The hiding had been on since the shell command l4, as the local entries after it never clear
  // it, so only the assistant entry explains why this prompt shows.
  EXPECT_EQ(t.Convert(meta).size(), 1u);
}

TEST(FeedTrackerTest, TagContent) {
  EXPECT_EQ(tagContent("<a>x</a>", "a"), "x");
  // A missing closing tag means the content runs to the end of the text.
  EXPECT_EQ(tagContent("<a>x", "a"), "x");
  EXPECT_EQ(tagContent("x", "a"), "");
}

}  // namespace
}  // namespace pellora::convo
