/*
 * Checks the harness set that Standard() shares across the process: its order and kinds, how it
 * picks a harness for a name or a transcript path, which optional capabilities each harness has,
 * and what its queries give when there is nothing to find. Three sample paths, one for each
 * harness, feed the ownership and parser tests. The capability rows and the indexes into All()
 * rely on the order claude, codex, antigravity, which the first test pins.
 */
#include "harnesses/harnesses.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/time.h"

namespace pellora::harnesses {
namespace {

using harness::As;

// The part after sessions/ has the shape of the Codex glob in TranscriptGlobs: year, month and day
// folders, then rollout-*.jsonl.
const std::string kRollout =
    "/home/u/.codex/sessions/2025/05/07/rollout-2025-05-07T10-11-12-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl";
const std::string kAgy =
    "/home/u/.gemini/antigravity-cli/brain/5f0c1e2d-3b4a-4c5d-8e9f-a0b1c2d3e4f5/.system_generated/logs/"
    "transcript_full.jsonl";
const std::string kClaude = "/home/u/.claude/projects/-home-u-src-api/3a1b2c3d-0000-4000-8000-000000000001.jsonl";

TEST(StandardSetTest, OrderAndKinds) {
  const harness::Set& set = Standard();
  EXPECT_EQ(&set, &Standard()) << "one set for the whole process";
  ASSERT_EQ(set.All().size(), 3u);
  EXPECT_EQ(set.All()[0]->Kind(), harness::Kind("claude"));
  EXPECT_EQ(set.All()[1]->Kind(), harness::Kind("codex"));
  EXPECT_EQ(set.All()[2]->Kind(), harness::Kind("antigravity"));
  EXPECT_EQ(set.Default().Kind(), harness::Kind("claude"));
  EXPECT_EQ(set.For("antigravity").Kind(), harness::Kind("antigravity"));
  // An unknown kind and the empty kind both fall back to the default harness instead of failing.
  EXPECT_EQ(set.For("gemini").Kind(), harness::Kind("claude"));
  EXPECT_EQ(set.For("").Kind(), harness::Kind("claude"));
}

TEST(StandardSetTest, TranscriptOwnership) {
  const harness::Set& set = Standard();
  const struct {
    const char* name;
    std::string path;
    std::string kind;
  } cases[] = {
      {"a Codex rollout", kRollout, "codex"},
      {"an Antigravity conversation", kAgy, "antigravity"},
      {"a Claude Code transcript", kClaude, "claude"},
      {"a path that does not exist", "/nowhere/at/all.txt", "claude"},
      {"empty", "", "claude"},
  };
  // The last two cases pin the fallback: a path that neither Codex nor Antigravity claims, the
  // empty one included, belongs to claude.
  for (const auto& c : cases) EXPECT_EQ(set.ForTranscript(c.path).Kind(), harness::Kind(c.kind)) << c.name;
}

TEST(StandardSetTest, CapabilitiesTable) {
  const harness::Set& set = Standard();
  struct Row {
    bool launcher, line_filter, logger, path_parser, subagent_conversation, subagent_transcript_files,
        subagent_transcripts, transcript_glob;
  };
  // Row i describes All()[i], so a change in the set's order must reorder these rows too.
  const Row want[] = {
      {false, true, false, false, true, true, false, false},   // claude
      {true, false, true, true, false, false, true, true},     // codex
      {true, false, true, true, false, false, true, true},     // antigravity
  };
  for (std::size_t i = 0; i < 3; ++i) {
    harness::Harness& h = *set.All()[i];
    const Row& w = want[i];
    SCOPED_TRACE(h.Kind().String());
    // As gives a null pointer for a capability the harness lacks. A capability that a harness
    // gains by accident fails here just as a lost one does.
    EXPECT_EQ(As<harness::Launcher>(h) != nullptr, w.launcher);
    EXPECT_EQ(As<harness::LineFilter>(h) != nullptr, w.line_filter);
    EXPECT_EQ(As<harness::Logger>(h) != nullptr, w.logger);
    EXPECT_EQ(As<harness::PathParser>(h) != nullptr, w.path_parser);
    EXPECT_EQ(As<harness::SubagentConversation>(h) != nullptr, w.subagent_conversation);
    EXPECT_EQ(As<harness::SubagentTranscriptFiles>(h) != nullptr, w.subagent_transcript_files);
    EXPECT_EQ(As<harness::SubagentTranscripts>(h) != nullptr, w.subagent_transcripts);
    EXPECT_EQ(As<harness::HasTranscriptGlob>(h) != nullptr, w.transcript_glob);
  }
  // Both launchers report their sessions only once the prompt is up.
  EXPECT_FALSE(As<harness::Launcher>(*set.All()[1])->ReportsBeforePrompt());
  EXPECT_FALSE(As<harness::Launcher>(*set.All()[2])->ReportsBeforePrompt());
}

TEST(StandardSetTest, TranscriptGlobs) {
  // Three globs come back although only two harnesses have HasTranscriptGlob, so one of them does
  // not come from that capability.
  EXPECT_EQ(Standard().TranscriptGlobs(),
            (std::vector<std::string>{"*/*.jsonl", "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]/rollout-*.jsonl",
                                      "*/.system_generated/logs/transcript_full.jsonl"}));
}

TEST(StandardSetTest, LeastFormsFindNothing) {
  const harness::Set& set = Standard();
  // A Claude Code transcript is never a subagent's by its path: the Claude
  // Code harness lacks that capability.
  EXPECT_EQ(set.SubagentOf(kClaude), std::nullopt);
  // Codex does have SubagentTranscripts, so this nullopt is an answer about the path, not a sign
  // of a missing capability.
  EXPECT_EQ(set.SubagentOf(kRollout), std::nullopt);
  EXPECT_EQ(set.SubagentLastAt(kClaude, "agent-1", base::Time::Now()), std::nullopt);
  // No such subagent file: the Claude Code harness says it is missing.
  EXPECT_TRUE(set.SubagentTranscriptMissing(kClaude, "agent-1"));
  EXPECT_FALSE(set.IsProcess(1));
  EXPECT_FALSE(set.InsideAnother(1));
  // The machine may run agents of its own; this test process is none.
  for (std::int64_t pid : set.PIDs()) EXPECT_NE(pid, static_cast<std::int64_t>(::getpid()));
  // The same small line goes to three parsers and tells them apart: Codex's gives no value,
  // Antigravity's a notice, Claude Code's a value.
  convo::Parser rollout = set.ParserFor(kRollout);
  ASSERT_TRUE(rollout);
  EXPECT_FALSE(rollout("{\"type\":\"user\"}").has_value());
  // agy's parser is the harness's own: a step type it does not read is a placeholder.
  auto agy = set.ParserFor(kAgy)("{\"type\":\"user\"}");
  ASSERT_TRUE(agy.has_value());
  EXPECT_EQ(agy->Notice, "unknown:user");
  // The Claude Code parser is the harness's own.
  EXPECT_TRUE(set.ParserFor(kClaude)("{\"type\":\"user\"}").has_value());
  for (const auto& h : set.All()) {
    auto watch = h->NewSubagentWatch();
    // ASSERT ends the test here, before a null watch would be dereferenced.
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->Running(kClaude, base::Time::Now()).empty());
  }
}

TEST(StandardSetTest, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const harness::Set*> seen(4);
  // Each thread writes only its own element of seen, whose size is fixed before the first thread
  // starts, so no lock is needed. The index is captured by value because the loop goes on changing
  // i.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &Standard();
      for (int n = 0; n < 100; ++n) (void)seen[i]->ForTranscript(kRollout);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, &Standard());
}

}  // namespace
}  // namespace pellora::harnesses
