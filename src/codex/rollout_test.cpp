/*
 * Checks the name functions on literal paths, then the decoding of session_meta payloads, then the
 * reading of whole files and the cache over it. The name tests never touch a file. The payload
 * tests pass JSON text through metaFrom, so a wrong field points to metaOf and not to file
 * reading. The last test rewrites the same path several times, and the order of its writes matters
 * because the cache keeps the first meta that has an id.
 */
#include "codex/rollout.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path.h"
#include "codex/codex_testing.h"
#include "json/parse.h"

#include <nlohmann/json.hpp>

namespace pellora::codex {
namespace {

constexpr const char* kStamp = "2025-05-07T10-11-12";

TEST(RolloutTest, ThreadIDAndOwnership) {
  // The last group is in capitals to show that the id comes back as written, not lowercased.
  const std::string uuid = "0196a7b2-1c3d-7e4f-8a9b-0C1D2E3F4A5B";
  const struct {
    const char* name;
    std::string path;
    std::string thread_id;
    // Kept apart from thread_id because an id alone does not make a rollout: a bare UUID gives its
    // id and still false here.
    bool rollout;
  } cases[] = {
      {"a rollout in its day folder", std::string("/r/2025/05/07/rollout-") + kStamp + "-" + uuid + ".jsonl", uuid,
       true},
      {"a bare file name", std::string("rollout-") + kStamp + "-" + uuid + ".jsonl", uuid, true},
      {"a letter beyond f", std::string("rollout-") + kStamp + "-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5g.jsonl", "",
       false},
      {"a digit where a dash belongs", std::string("rollout-") + kStamp + "-0196a7b201c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl",
       "", false},
      {"a bare UUID", uuid, uuid, false},
      {"a UUID with .jsonl but no prefix", uuid + ".jsonl", uuid, false},
      {"ending .json", std::string("rollout-") + kStamp + "-" + uuid + ".json", "", false},
      {"too short", "rollout-x.jsonl", "", false},
      {"a Claude Code transcript", "/p/-home-u-src-api/0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl",
       "0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadIDFromRollout(c.path), c.thread_id) << c.name;
    EXPECT_EQ(IsRollout(c.path), c.rollout) << c.name;
  }
}

TEST(RolloutTest, GlobMatchesDayFoldersOnly) {
  const std::string name = std::string("rollout-") + kStamp + "-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl";
  EXPECT_TRUE(*base::Match(kRolloutGlob, "2025/05/07/" + name));
  // Each bracket in the glob takes exactly one character, so the one-digit month cannot match.
  EXPECT_FALSE(*base::Match(kRolloutGlob, "2025/5/07/" + name));
  EXPECT_FALSE(*base::Match(kRolloutGlob, "2025/05/07/session.jsonl"));
}

Meta metaFrom(const std::string& payload) {
  Meta m;
  // EXPECT and not ASSERT, since ASSERT macros return without a value and this function returns a
  // Meta.
  EXPECT_TRUE(metaOf(*json::Parse(payload), m)) << payload;
  return m;
}

TEST(RolloutTest, SessionMetaFields) {
  const Meta both = metaFrom(R"({"id":"A","session_id":"B","timestamp":"2026-03-01T10:00:00.123456789+02:00",)"
                             R"("cwd":"/p","originator":"codex_exec","cli_version":"0.155.1","history_mode":"paginated",)"
                             R"("git":{"branch":"main"},"source":"exec"})");
  EXPECT_EQ(both.ID, "A");
  EXPECT_EQ(both.RootID, "B");
  EXPECT_EQ(both.Timestamp.FormatRFC3339Nano(), "2026-03-01T10:00:00.123456789+02:00");
  EXPECT_EQ(both.Branch, "main");
  // No ordinal in the payload gives -1, which must stay distinct from a recorded 0, as checked on
  // root_only below.
  EXPECT_EQ(both.HistoryStart, -1);
  EXPECT_FALSE(both.Subagent);

  // An empty id is filled from session_id, and a timestamp that does not parse leaves a zero time
  // without refusing the payload.
  const Meta root_only = metaFrom(R"({"id":"","session_id":"B","timestamp":"yesterday","subagent_history_start_ordinal":0})");
  EXPECT_EQ(root_only.ID, "B");
  EXPECT_EQ(root_only.RootID, "B");
  EXPECT_TRUE(root_only.Timestamp.IsZero());
  EXPECT_EQ(root_only.HistoryStart, 0);

  // With agent_role null, the role is taken from agent_type.
  const Meta spawned = metaFrom(R"({"id":"C","source":{"subagent":{"thread_spawn":{"parent_thread_id":"P",)"
                                R"("agent_path":null,"agent_type":"explorer","agent_role":null}}}})");
  EXPECT_TRUE(spawned.Subagent);
  EXPECT_EQ(spawned.ParentID, "P");
  EXPECT_EQ(spawned.AgentRole, "explorer");
  // A parent at the top level wins over the one nested in source.
  EXPECT_EQ(metaFrom(R"({"id":"C","parent_thread_id":"Q","source":{"subagent":{"thread_spawn":{"parent_thread_id":"P"}}}})")
                .ParentID,
            "Q");
  EXPECT_FALSE(metaFrom(R"({"id":"C","source":{"subagent":null}})").Subagent);
  // Here source is a string that merely contains JSON text; it is not decoded a second time.
  EXPECT_FALSE(metaFrom(R"({"id":"C","source":"{\"subagent\":1}"})").Subagent);
  const Meta thread_source = metaFrom(R"({"id":"C","thread_source":"subagent"})");
  EXPECT_TRUE(thread_source.Subagent);
  EXPECT_TRUE(thread_source.ParentID.empty());
  Meta unused;
  // A member of the wrong type refuses the whole payload.
  EXPECT_FALSE(metaOf(*json::Parse(R"({"id":7})"), unused));
  EXPECT_FALSE(metaOf(*json::Parse(R"({"git":"main"})"), unused));
}

TEST(RolloutTest, ReadMetaAndItsCache) {
  codextest::TempDir dir;
  const std::string path = dir / (std::string("rollout-") + kStamp + "-0196a7b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b.jsonl");
  codextest::Put(path, "");
  EXPECT_TRUE(ReadMeta(path).ID.empty());
  EXPECT_EQ(ReadMeta(path).HistoryStart, 0);
  // This miss must not be remembered, or the next cachedMeta call would not find "T".
  EXPECT_TRUE(cachedMeta(path).ID.empty());
  codextest::Put(path, codextest::Rec("session_meta", R"({"id":"T","cwd":"/p"})"));  // no newline yet
  EXPECT_EQ(cachedMeta(path).ID, "T");
  codextest::Put(path, codextest::Rec("session_meta", R"({"id":"changed"})") + "\n");
  EXPECT_EQ(cachedMeta(path).ID, "T");  // a session_meta never changes: served from memory
  EXPECT_EQ(ReadMeta(path).ID, "changed");

  const std::string other = dir / "other.jsonl";
  // Only the first line counts, so the session_meta on the second is ignored.
  codextest::Put(other, codextest::Rec("turn_context", R"({"cwd":"/p"})") + "\n" +
                            codextest::Rec("session_meta", R"({"id":"late"})") + "\n");
  EXPECT_TRUE(ReadMeta(other).ID.empty());
  // The id alone is 5,242,880 bytes, past the 4,194,304 that ReadMeta accepts for a first line.
  codextest::Put(other, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + std::string(5 << 20, 'x') + "\"}}\n");
  EXPECT_TRUE(ReadMeta(other).ID.empty());
  EXPECT_TRUE(ReadMeta(dir / "missing").ID.empty());
}

}  // namespace
}  // namespace pellora::codex
