#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "evidence/evidence.h"
#include "evidence/evidence_testing.h"

namespace pellora::evidence {
namespace {

using evtest::line;
using nlohmann::ordered_json;

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

ordered_json rec(const char* type, const char* uuid, const char* text = "") {
  ordered_json j;
  j["type"] = type;
  j["uuid"] = uuid;
  if (*text) j["text"] = text;
  return j;
}

std::vector<std::string> uuids(const std::vector<convo::Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.UUID);
  return out;
}

// Padding of about `bytes`, in lines of 64 KiB.
std::string pad(std::size_t bytes) {
  std::string out;
  while (out.size() + (64 << 10) <= bytes) out += evtest::padding(64 << 10);
  return out;
}

TEST(EvidenceTurnTest, TurnFromItsPromptToItsEnd) {
  evtest::tempDir dir;
  const std::string path = dir.file("t.jsonl");
  ordered_json side = rec("assistant", "s1", "subagent");
  side["side"] = true;
  ordered_json use = rec("assistant", "a1", "running tests");
  use["uses"] = ordered_json::array({{{"id", "c1"}, {"name", "Bash"}}, {{"id", "c2"}, {"name", "Bash"}},
                                     {{"id", "c3"}, {"name", "Bash"}}});
  // A tool result's record with a text of its own still opens no turn.
  ordered_json result = rec("user", "r1", "tool output");
  result["results"] = ordered_json::array({{{"id", "c1"}, {"content", "ok"}}, {{"id", "c0"}, {"content", "old"}}});
  ordered_json late = rec("user", "r2");
  late["results"] = ordered_json::array({{{"id", "c2"}, {"content", "late"}}});
  ordered_json queued = rec("user", "q1", "queued message");
  queued["queued"] = true;
  ordered_json meta = rec("user", "m1", "meta");
  meta["meta"] = true;
  ordered_json local = rec("user", "l1", "/compact");
  local["local"] = true;
  write(path, line(rec("user", "p0", "earlier prompt")) + line(rec("assistant", "x0", "earlier answer")) +
                  line(rec("user", "p1", "run the tests")) + line(use) + line(side) + line(result) + line(queued) +
                  line(meta) + line(local) + line(rec("user", "w1", "   ")) + line(rec("assistant", "end", "Done.")) +
                  "not json\n" + line(late));
  evtest::testParser p;
  auto t = readTurn(p.parser(), path, "end", base::Time{});
  ASSERT_TRUE(t);
  // Queued, meta, local, tool-result and blank user records never open a
  // turn; the subagent's record is in neither list.
  EXPECT_THAT(uuids(t->entries), ::testing::ElementsAre("p1", "a1", "r1", "q1", "m1", "l1", "w1", "end"));
  EXPECT_THAT(uuids(t->before), ::testing::ElementsAre("p0", "x0"));
  EXPECT_TRUE(t->results.contains("c1"));
  EXPECT_TRUE(t->results.contains("c0"));  // of an earlier turn, still before the end
  EXPECT_FALSE(t->results.contains("c2"));
  EXPECT_EQ(t->pending, (std::set<std::string>{"c2", "c3"}));
  EXPECT_EQ(texts(t->entries), "running tests\nDone.\n");

  EXPECT_FALSE(readTurn(p.parser(), path, "nowhere", base::Time{}));
  EXPECT_FALSE(readTurn(p.parser(), path, "", base::Time{}));
  EXPECT_FALSE(readTurn(p.parser(), "", "end", base::Time{}));
  EXPECT_FALSE(readTurn(p.parser(), dir.file("missing.jsonl"), "end", base::Time{}));
}

TEST(EvidenceTurnTest, EndByTime) {
  evtest::tempDir dir;
  const std::string path = dir.file("t.jsonl");
  auto at = [](const char* uuid, const char* ts) {
    ordered_json j = rec("assistant", uuid, "x");
    if (*ts) j["ts"] = ts;
    return line(j);
  };
  write(path, line(rec("user", "p", "go")) + at("a", "2026-01-02T12:00:01Z") + at("b", "2026-01-02T12:00:02Z") +
                  at("c", "2026-01-02T12:00:02.5Z") + at("d", ""));
  evtest::testParser p;
  auto noon = base::ParseRFC3339("2026-01-02T12:00:00Z");
  ASSERT_TRUE(noon);
  auto t = readTurn(p.parser(), path, "", *noon);
  ASSERT_TRUE(t);
  EXPECT_THAT(uuids(t->entries), ::testing::ElementsAre("p", "a", "b"));
  // Without a prompt in a whole file the turn starts at the first record.
  write(path, at("a", "2026-01-02T12:00:01Z") + at("b", "2026-01-02T12:00:01Z"));
  t = readTurn(p.parser(), path, "", *noon);
  ASSERT_TRUE(t);
  EXPECT_THAT(uuids(t->entries), ::testing::ElementsAre("a", "b"));
  EXPECT_TRUE(t->before.empty());
}

TEST(EvidenceTurnTest, Windows) {
  evtest::tempDir dir;
  const std::string path = dir.file("t.jsonl");
  // 3 MiB: read whole at once; a turn id not in it gives none, after one read.
  write(path, line(rec("user", "p", "go")) + pad(3 << 20) + line(rec("assistant", "end", "done")));
  evtest::testParser p;
  EXPECT_FALSE(readTurn(p.parser(), path, "nowhere", base::Time{}));
  EXPECT_EQ(p.calls->load(), 2);
  EXPECT_TRUE(readTurn(p.parser(), path, "end", base::Time{}));

  // 10 MiB, the prompt 5 MiB back: the first window finds the end but no
  // prompt; the second holds the whole file.
  write(path, pad(5 << 20) + line(rec("user", "p", "go")) + pad(5 << 20) + line(rec("assistant", "end", "done")));
  evtest::testParser q;
  auto t = readTurn(q.parser(), path, "end", base::Time{});
  ASSERT_TRUE(t);
  EXPECT_THAT(uuids(t->entries), ::testing::ElementsAre("p", "end"));
  EXPECT_EQ(q.calls->load(), 3);

  // The window's first line is dropped whole: a record cut by the window
  // is never half-read.
  std::string tailPart = line(rec("assistant", "end", "done"));
  std::string cut = line(rec("user", "cutprompt", "go"));
  write(path, evtest::padding(1000) + cut + evtest::padding((4 << 20) - tailPart.size() - cut.size() + 5) + tailPart);
  tail w = tailEntries(q.parser(), path, 4 << 20);
  ASSERT_TRUE(w.ok);
  EXPECT_FALSE(w.whole);
  EXPECT_THAT(uuids(w.entries), ::testing::ElementsAre("end"));
  EXPECT_FALSE(tailEntries(q.parser(), dir.file("none"), 4 << 20).ok);
}

}  // namespace
}  // namespace pellora::evidence
