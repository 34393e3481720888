/*
 * Checks the JSON form of an evidence item, both as exact text and through a round trip.
 */
#include "catchup/snapshot.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace pellora::catchup {
namespace {

TEST(SnapshotTest, EvidenceJSONLeavesOutEmptyMembers) {
  // Detail, When, URL and Number keep their defaults, so their keys must be absent, not empty or
  // null.
  Evidence bare{.ID = "c:abc1234", .Kind = "commit", .Title = "Fix the build"};
  EXPECT_EQ(json::Encode(bare).value(), R"({"id":"c:abc1234","kind":"commit","title":"Fix the build"})");

  Evidence full{.ID = "pr:12",
                .Kind = "pr",
                .Title = "Thumbnails",
                .Detail = "draft",
                .When = base::ParseRFC3339("2026-03-01T10:00:00.500Z").value(),
                .URL = "https://example.com/pr/12",
                .Number = 12};
  const std::string text = json::Encode(full).value();
  EXPECT_EQ(text,
            R"({"id":"pr:12","kind":"pr","title":"Thumbnails","detail":"draft","when":"2026-03-01T10:00:00.5Z",)"
            R"("url":"https://example.com/pr/12","number":12})");
  Evidence back = json::Decode<Evidence>(text).value();
  // The half second is written as .5 rather than .500 and must still decode to the same time.
  EXPECT_EQ(back.When, full.When);
  EXPECT_EQ(back.Number, 12);
}

}  // namespace
}  // namespace pellora::catchup
