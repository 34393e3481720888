/*
 * Checks subagent records end to end: parsing one file, walking the tree up and down, the cached
 * lookup and the two text parsers. The disk tests write records through agytest::Brain under new
 * ids and compare what the functions return. New ids matter because found records stay cached, so
 * a reused id could answer from an earlier test.
 */
#include "antigravity/subagents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "antigravity/agy_testing.h"

namespace pellora::antigravity {
namespace {

std::vector<std::string> IDs(const std::vector<SubagentRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.ConversationID);
  return out;
}

TEST(SubagentsTest, RecordFiles) {
  agytest::Brain b;
  const std::string parent = agytest::NewID(), child = agytest::NewID();
  const struct {
    std::string name, path, content;
    bool want;
  } cases[] = {
      {"named by the file", b.recordPath(parent, child), R"({"spawnStepIndex":3,"state":"RUNNING"})", true},
      {"a file name that is no id", b.brain() + "/" + parent + "/.system_generated/subagents/notes.json", "{}", false},
      {"a parent that is no id", b.recordPath("scratch", child), "{}", false},
      {"a spawn step as text", b.recordPath(parent, child), R"({"spawnStepIndex":"3"})", false},
      {"truncated", b.recordPath(parent, child), R"({"spawnStepIndex":3)", false},
  };
  // Three cases use the same path, so each Put has to replace the content the case before left
  // there.
  for (const auto& c : cases) {
    agytest::Put(c.path, c.content);
    auto record = readSubagentRecord(c.path);
    EXPECT_EQ(record.has_value(), c.want) << c.name;
    // Only the first case gets here. Its JSON holds no id, so the child comes from the file name
    // and the parent from the directory; step 3 gives the call id "<parent>:3".
    if (record) {
      EXPECT_EQ(record->ConversationID, child);
      EXPECT_EQ(record->Parent, parent);
      EXPECT_EQ(record->CallID(), parent + ":3");
    }
  }
}

TEST(SubagentsTest, Names) {
  SubagentRecord r;
  r.Descriptor.TypeName = "browser_agent";
  EXPECT_EQ(r.Name(), "browser agent");
  // The blanks show that the type name is trimmed before it is compared with "self".
  r.Descriptor.TypeName = " self ";
  EXPECT_EQ(r.Name(), "");
  r.Descriptor.Role = " Reviewer ";
  EXPECT_EQ(r.Name(), "Reviewer");
}

TEST(SubagentsTest, DescendantsBreadthFirstAtMostEightLevels) {
  agytest::Brain b;
  const std::string root = agytest::NewID();
  // The fixed first characters decide the file-name order: "0..." comes before "f...", although a
  // is recorded first.
  const std::string a = "f" + agytest::NewID().substr(1), bee = "0" + agytest::NewID().substr(1);
  b.Record(root, a, 1);
  b.Record(root, bee, 2);  // sorts first
  b.Record(root, root, 3);  // names the root itself
  const std::string ac = agytest::NewID(), bc = agytest::NewID();
  b.Record(a, ac, 1);
  b.Record(bee, bc, 1);
  // Level 1 is bee, a and level 2 is bc, ac. This record lies below bc, when a has already been
  // listed, so it adds nothing.
  b.Record(bc, a, 9);  // a second record for a
  EXPECT_THAT(IDs(Descendants(b.brain(), root)), testing::ElementsAre(bee, a, bc, ac));

  agytest::Brain chain;
  std::vector<std::string> ids{agytest::NewID()};
  for (int i = 0; i < 10; ++i) {
    ids.push_back(agytest::NewID());
    chain.Record(ids[i], ids[i + 1], 1);
  }
  const auto levels = Descendants(chain.brain(), ids[0]);
  // Ten links lead from ids[0] to ids[10]; the walk stops after ids[8], the eighth level.
  EXPECT_EQ(IDs(levels), std::vector<std::string>(ids.begin() + 1, ids.begin() + 9));
  EXPECT_EQ(RootOf(chain.brain(), ids[2]).id, ids[0]);
  EXPECT_TRUE(RootOf(chain.brain(), ids[2]).moved);
  EXPECT_EQ(RootOf(chain.brain(), ids[10]).id, ids[2]);  // 8 levels up
  EXPECT_EQ(RootOf(chain.brain(), ids[0]).id, ids[0]);
  EXPECT_FALSE(RootOf(chain.brain(), ids[0]).moved);
}

TEST(SubagentsTest, RecordLookupsAreCachedAndMissesRetriedAfter60s) {
  agytest::Brain b;
  const std::string parent = agytest::NewID(), child = agytest::NewID();
  const base::Time now = base::Time::Now();
  // This lookup stores a miss at `now`. The one at 59 s still gets that miss although the record
  // now exists; the one at 60 s reads the disk again.
  EXPECT_FALSE(SubagentRecordOf(b.brain(), child, now));
  b.Record(parent, child, 4);
  b.Record(child, child, 4);  // in its own directory: never its record
  EXPECT_FALSE(SubagentRecordOf(b.brain(), child, now.Add(std::chrono::seconds(59))));
  auto found = SubagentRecordOf(b.brain(), child, now.Add(std::chrono::seconds(60)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Parent, parent);
  // With the directory gone, the lookups of child below can only be answered from the cache.
  ASSERT_TRUE(base::RemoveAll(b.brain() + "/" + parent));
  EXPECT_TRUE(SubagentRecordOf(b.brain(), child, now));  // believed for good
  EXPECT_EQ(SubagentOf(b.transcript(child)), parent);
  EXPECT_FALSE(SubagentOf("/tmp/nothing.jsonl"));
  EXPECT_FALSE(SubagentRecordOf(b.brain(), "not-an-id"));
}

TEST(SubagentsTest, MessagesAndCreatedSubagents) {
  const std::string id = agytest::NewID();
  auto m = messageFrom("x [Message] timestamp=1 sender=" + id + " priority=high content=  done  </SYSTEM_MESSAGE>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sender, id);
  EXPECT_EQ(m->text, "done");
  EXPECT_FALSE(messageFrom("hello"));

  const std::string a = agytest::NewID(), before = agytest::NewID();
  EXPECT_TRUE(createdSubagents(R"({"conversationId": ")" + a + "\"}").empty());
  // The id before the phrase is passed over, the repeated one is kept twice, and a blank after the
  // colon makes no difference.
  EXPECT_THAT(createdSubagents(R"("conversationId":")" + before + R"(" Created the following subagents: [{"conversationId": ")" +
                               a + R"("},{"conversationId":")" + a + "\"}]"),
              testing::ElementsAre(a, a));
}

}  // namespace
}  // namespace pellora::antigravity
