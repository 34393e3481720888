/*
 * Tests how Set picks a harness and passes questions on to it, using fakes whose process ids,
 * patterns and claims the tests choose. The fakes record what they were asked, so a test can check
 * which harnesses were left alone as well as the answer. Fixture joins three of them: a default
 * with the subagent conversation capabilities, and two others with file parsers, subagent parents
 * and patterns, so each capability is present in one owner and absent in another.
 */
#include "harness/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"

namespace pellora::harness {
namespace {

// A harness whose answers the test sets; records the transcripts it was
// asked about.
class FakeHarness : public Harness {
 public:
  FakeHarness(std::string kind, std::string owned_suffix) : kind_(std::move(kind)), suffix_(std::move(owned_suffix)) {}

  std::vector<protocol::CommandInfo> Commands(const std::string&, const std::string&) const override { return {}; }
  Continuation ContinuedInAt(const std::string&) const override { return {}; }
  std::string CwdFromTranscript(const std::string&) const override { return ""; }
  bool InsideAnother(int pid) const override { return pid == nested_pid; }
  bool IsProcess(int pid) const override {
    std::lock_guard lock(mu_);
    // Recorded before the answer is worked out, so a harness that says no still counts as asked.
    process_asks.push_back(pid);
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
  harness::Kind Kind() const override { return kind_; }
  std::unique_ptr<SubagentWatch> NewSubagentWatch() const override { return nullptr; }
  bool OwnsTranscript(const std::string& transcript) const override {
    std::lock_guard lock(mu_);
    transcript_asks.push_back(transcript);
    // Every string ends with the empty suffix, so without the first test a fake given no suffix
    // would claim every file.
    return !suffix_.empty() && base::HasSuffix(transcript, suffix_);
  }
  std::vector<int> PIDs() const override { return pids; }
  std::optional<convo::Entry> Parse(std::string_view line) const override {
    std::lock_guard lock(mu_);
    parsed.emplace_back(line);
    // Only the exact line "record" yields an entry; any other stands for a line that holds nothing
    // used.
    if (line == "record") return convo::Entry{};
    return std::nullopt;
  }
  std::vector<PastSession> PastSessions(const std::string&, const std::string&, int) const override { return {}; }
  std::string SessionIDFromTranscript(const std::string&) const override { return ""; }

  std::vector<int> pids;
  // Matches none of the process ids the tests ask about, so a fake reports no nesting until a test
  // sets this.
  int nested_pid = -1;
  // The records are mutable because the Harness methods that fill them are const. Those methods
  // append under mu_, but the tests read and clear the vectors directly, so that must not overlap
  // with other calls.
  mutable std::vector<std::string> transcript_asks;
  mutable std::vector<int> process_asks;
  mutable std::vector<std::string> parsed;

 private:
  std::string kind_;
  std::string suffix_;
  mutable std::mutex mu_;
};

// One with a parser per file, subagent transcripts and its own pattern.
class FakeWithCapabilities : public FakeHarness,
                             public PathParser,
                             public SubagentTranscripts,
                             public HasTranscriptGlob {
 public:
  using FakeHarness::FakeHarness;
  // The count lives in the returned closure, so each call to ParserFor starts again from zero. A
  // first "record" brings `seen` to 1 and gives nothing; a second brings it to 2 and gives an
  // entry. That difference from Parse lets a test tell which of the two was used.
  convo::Parser ParserFor(const std::string& transcript) const override {
    // Keeps state for its one file: counts the lines it has seen.
    return [transcript, seen = 0](std::string_view line) mutable -> std::optional<convo::Entry> {
      ++seen;
      if (line == "record" && seen > 1) return convo::Entry{};
      return std::nullopt;
    };
  }
  std::optional<std::string> SubagentOf(const std::string& transcript) const override {
    if (base::Contains(transcript, "/sub/")) return "parent-1";
    return std::nullopt;
  }
  std::string TranscriptGlob() const override { return glob; }
  std::string glob;
};

// The default harness's own capabilities for subagent conversations.
class FakeDefault : public FakeHarness, public SubagentConversation, public SubagentTranscriptFiles {
 public:
  // The suffix means this fake would claim .jsonl files if asked, so only its empty record of asks
  // shows that the set never asked it.
  FakeDefault() : FakeHarness("claude", ".jsonl") {}
  std::optional<base::Time> SubagentLastAt(const std::string&, const std::string& id, base::Time since) const override {
    // The answer is built from `since`, which shows that the set passed the argument through.
    if (id == "known") return since.Add(base::seconds(5));
    return std::nullopt;
  }
  bool SubagentTranscriptMissing(const std::string&, const std::string& id) const override { return id == "lost"; }
};

// Members are initialised in declaration order, so `set` must stay last: it copies the three
// pointers above it. The fixture and the set share the fakes, so a test can change a fake after
// the set is built and the set sees the change.
struct Fixture {
  std::shared_ptr<FakeDefault> claude = std::make_shared<FakeDefault>();
  std::shared_ptr<FakeWithCapabilities> codex = std::make_shared<FakeWithCapabilities>("codex", ".rollout");
  std::shared_ptr<FakeWithCapabilities> agy = std::make_shared<FakeWithCapabilities>("antigravity", ".agy");
  Set set{claude, {codex, agy}};
};

TEST(SetTest, AllAndDefault) {
  Fixture f;
  ASSERT_EQ(f.set.All().size(), 3u);
  EXPECT_EQ(f.set.All()[0].get(), f.claude.get());
  EXPECT_EQ(f.set.All()[1].get(), f.codex.get());
  EXPECT_EQ(f.set.All()[2].get(), f.agy.get());
  EXPECT_EQ(&f.set.Default(), f.claude.get());

  // With a single harness the search for an owner has nothing to go through, so even a .rollout
  // file falls to the default.
  Set alone(f.claude);
  EXPECT_EQ(alone.All().size(), 1u);
  EXPECT_EQ(&alone.ForTranscript("/x/y.rollout"), f.claude.get());
}

TEST(SetTest, ForFindsTheExactKindElseTheDefault) {
  Fixture f;
  const struct {
    std::string kind;
    Harness* want;
  } cases[] = {
      {"antigravity", f.agy.get()},
      {"codex", f.codex.get()},
      {"claude", f.claude.get()},
      {"", f.claude.get()},
      {"gemini", f.claude.get()},
      {"Codex", f.claude.get()},
      {" codex", f.claude.get()},
  };
  // The string converts to a Kind implicitly. Comparing addresses proves that the very harness in
  // the set came back.
  for (const auto& c : cases) EXPECT_EQ(&f.set.For(c.kind), c.want) << "[" << c.kind << "]";
}

TEST(SetTest, ForTranscriptAsksTheOthersInOrderAndNeverTheDefault) {
  Fixture f;
  EXPECT_EQ(&f.set.ForTranscript("/r/a.rollout"), f.codex.get());
  EXPECT_EQ(&f.set.ForTranscript("/r/a.agy"), f.agy.get());
  EXPECT_EQ(&f.set.ForTranscript("/r/a.jsonl"), f.claude.get());
  EXPECT_EQ(&f.set.ForTranscript("/does/not/exist.txt"), f.claude.get());
  // Holds after all four lookups, including the .jsonl file that the default would have claimed.
  EXPECT_TRUE(f.claude->transcript_asks.empty());
  // A file two harnesses would claim belongs to the earlier one, which
  // answers first.
  f.agy = std::make_shared<FakeWithCapabilities>("antigravity", ".rollout");
  // Assigning f.agy changed only the fixture's pointer; f.set still holds the earlier fake, so a
  // second set is needed to try the overlap.
  Set both{f.claude, {f.codex, f.agy}};
  f.codex->transcript_asks.clear();
  EXPECT_EQ(&both.ForTranscript("/r/b.rollout"), f.codex.get());
  EXPECT_TRUE(f.agy->transcript_asks.empty());
}

TEST(SetTest, ParserForUsesTheOwnersFileParserElseItsParse) {
  Fixture f;
  // The per-file parser keeps state: its first line never gives a record.
  convo::Parser rollout = f.set.ParserFor("/r/a.rollout");
  // The same line gives nothing the first time and a record the second, so the parser's state
  // carries over between calls.
  EXPECT_FALSE(rollout("record").has_value());
  EXPECT_TRUE(rollout("record").has_value());
  EXPECT_TRUE(f.codex->parsed.empty()) << "Parse is not used when a file parser exists";

  convo::Parser plain = f.set.ParserFor("/r/a.jsonl");
  EXPECT_TRUE(plain("record").has_value());
  EXPECT_FALSE(plain("other").has_value());
  // Both lines reached Parse, in order, including the one that gave no entry.
  EXPECT_EQ(f.claude->parsed, (std::vector<std::string>{"record", "other"}));
}

TEST(SetTest, ParserOutlivesTheSet) {
  convo::Parser parser;
  std::weak_ptr<FakeDefault> watch;
  {
    Fixture f;
    // A weak_ptr does not keep the fake alive, so it can tell whether anything else still does
    // once the fixture is gone.
    watch = f.claude;
    parser = f.set.ParserFor("/r/a.jsonl");
  }
  // The fixture's pointer and the set's copy went with the block, leaving the parser's own copy as
  // the owner.
  EXPECT_FALSE(watch.expired()) << "the parser holds its harness";
  EXPECT_TRUE(parser("record").has_value());
}

TEST(SetTest, SubagentQuestionsGoToTheOwnersCapability) {
  Fixture f;
  // The suffix picks codex as the owner, and "/sub/" in the path makes that fake name a parent.
  EXPECT_EQ(f.set.SubagentOf("/r/sub/a.rollout"), std::optional<std::string>("parent-1"));
  EXPECT_EQ(f.set.SubagentOf("/r/main/a.rollout"), std::nullopt);
  // The default lacks SubagentTranscripts: the empty answer.
  EXPECT_EQ(f.set.SubagentOf("/r/sub/a.jsonl"), std::nullopt);

  const base::Time since = base::Time::Unix(1700000000, 0);
  EXPECT_EQ(f.set.SubagentLastAt("/r/a.jsonl", "known", since), since.Add(base::seconds(5)));
  EXPECT_EQ(f.set.SubagentLastAt("/r/a.jsonl", "other", since), std::nullopt);
  // Codex lacks SubagentConversation and SubagentTranscriptFiles.
  EXPECT_EQ(f.set.SubagentLastAt("/r/a.rollout", "known", since), std::nullopt);
  EXPECT_TRUE(f.set.SubagentTranscriptMissing("/r/a.jsonl", "lost"));
  EXPECT_FALSE(f.set.SubagentTranscriptMissing("/r/a.jsonl", "here"));
  // The id "lost" would give true from the default, so false shows that the question stayed with
  // the owner and was not passed on to another harness.
  EXPECT_FALSE(f.set.SubagentTranscriptMissing("/r/a.rollout", "lost"));
}

TEST(SetTest, ProcessQuestionsAskEveryHarnessInOrder) {
  Fixture f;
  f.claude->pids = {10, 11};
  f.codex->pids = {20, 11};
  f.agy->pids = {};
  f.agy->nested_pid = 30;

  // Process 11 is listed by both claude and codex and appears twice, since the lists are joined
  // without removing repeats.
  EXPECT_EQ(f.set.PIDs(), (std::vector<int>{10, 11, 20, 11}));
  EXPECT_TRUE(f.set.IsProcess(20));
  EXPECT_FALSE(f.set.IsProcess(99));
  EXPECT_TRUE(f.set.InsideAnother(30));
  EXPECT_FALSE(f.set.InsideAnother(10));

  // The first harness that answers true ends the search.
  f.claude->process_asks.clear();
  // The IsProcess calls above left entries in these records, which would spoil the check on who is
  // asked next.
  f.codex->process_asks.clear();
  f.agy->process_asks.clear();
  // Process 10 belongs to the first harness, so the search ends there and codex is not asked.
  EXPECT_TRUE(f.set.IsProcess(10));
  EXPECT_EQ(f.claude->process_asks, std::vector<int>{10});
  EXPECT_TRUE(f.codex->process_asks.empty());

  Fixture none;
  EXPECT_TRUE(none.set.PIDs().empty());
}

TEST(SetTest, TranscriptGlobsInOrderWithoutRepeats) {
  Fixture f;
  f.codex->glob = "*/*/rollout-*.jsonl";
  f.agy->glob = "";  // empty: the default pattern, already listed
  EXPECT_EQ(f.set.TranscriptGlobs(), (std::vector<std::string>{"*/*.jsonl", "*/*/rollout-*.jsonl"}));

  // Patterns are read afresh on each call, so the same set can be tried with new ones. This one
  // repeats codex's and adds nothing to the list.
  f.agy->glob = "*/*/rollout-*.jsonl";
  EXPECT_EQ(f.set.TranscriptGlobs(), (std::vector<std::string>{"*/*.jsonl", "*/*/rollout-*.jsonl"}));

  f.agy->glob = "*/deep/*.jsonl";
  // Three different patterns all stay, in harness order.
  EXPECT_EQ(f.set.TranscriptGlobs(), (std::vector<std::string>{"*/*.jsonl", "*/*/rollout-*.jsonl", "*/deep/*.jsonl"}));
}

}  // namespace
}  // namespace pellora::harness
