/*
 * Checks the link frame's JSON form: member order, what is left out when empty, and integers that
 * must stay exact. It also holds the computed length against the size of the real encoding, so a
 * change to how payloads are written that misses the arithmetic fails here.
 */
#include "protocol/link.h"

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

TEST(LinkFrame, LeavesOutEmptyMembersAndKeepsTheOrder) {
  LinkFrame f;
  f.type = "file";
  f.path = "proj-a/x.jsonl";
  f.mod_time = base::Time::Unix(1700000000, 500000000).UTC();
  f.data = {'h', 'i'};
  // Half a second is written as .5 without trailing zeros, and the two payload bytes become one
  // padded base64 group.
  EXPECT_EQ(Encoded(f), R"({"type":"file","path":"proj-a/x.jsonl","mod_time":"2023-11-14T22:13:20.5Z","data":"aGk="})");

  // Each member is set to something non-empty. The epoch counts as set, and a map holding only a
  // false value is not an empty map.
  LinkFrame all;
  all.type = "t";
  all.host = "h";
  all.version = 1;
  all.roots = {"/r"};
  all.offsets = {{"0:a", 1}};
  all.root = 1;
  all.path = "p";
  all.offset = 2;
  all.reset = true;
  all.partial = true;
  all.mod_time = base::Time::Unix(0, 0).UTC();
  all.data = {'d'};
  all.cwd = "/c";
  all.project = "c";
  all.pids = {3};
  all.id = 4;
  all.method = "GET";
  all.url = "/u";
  all.header = {{"Content-Type", "x"}};
  all.body = {'b'};
  all.status = 200;
  all.style_text = "s";
  all.style_enabled = true;
  all.style_projects = {{"p", false}};
  all.claude_pid = 5;
  all.since = base::Time::Unix(1, 0).UTC();
  all.facts = ProcFacts{6, true};
  all.sessions = {"z"};
  all.desk = Desk{};
  std::string text = Encoded(all);
  // The text is cut just after the 8 characters that open the desk object, so this test does not
  // depend on what a Desk writes.
  EXPECT_EQ(text.substr(0, text.find("\"desk\":{") + 8),
            R"({"type":"t","host":"h","version":1,"roots":["/r"],"offsets":{"0:a":1},"root":1,"path":"p","offset":2,)"
            R"("reset":true,"partial":true,"mod_time":"1970-01-01T00:00:00Z","data":"ZA==","cwd":"/c","project":"c",)"
            R"("pids":[3],"id":4,"method":"GET","url":"/u","header":{"Content-Type":"x"},"body":"Yg==","status":200,)"
            R"("style_text":"s","style_enabled":true,"style_projects":{"p":false},"claude_pid":5,)"
            R"("since":"1970-01-01T00:00:01Z","facts":{"parent_pid":6,"nested":true},"sessions":["z"],)"
            R"("desk":{)");
}

// The length counted without encoding the payloads is the encoded one's,
// for each remainder of the base64 groups, with either payload alone and
// with the body still to come.
TEST(LinkFrame, TheEncodedLengthIsCountedWithoutEncodingThePayloads) {
  LinkFrame request;
  request.type = "request";
  request.id = 7;
  // The quote and the accented letter make the encoded url differ from its raw form, so the count
  // must come from real encoding of the small members.
  request.url = "/mcp/send-file?name=\"a\u00e9\"";
  request.header = {{"Content-Type", "application/octet-stream"}};
  // Sizes 0 to 6 meet the empty payload and each remainder of division by 3 at least twice.
  for (std::size_t data : {0, 1, 2, 3, 4, 5, 6}) {
    for (std::size_t body : {0, 1, 2, 3, 4, 1000}) {
      LinkFrame f = request;
      f.data.assign(data, 0xff);
      f.body.assign(body, '"');
      auto length = EncodedLength(f);
      ASSERT_TRUE(length);
      EXPECT_EQ(*length, Encoded(f).size()) << data << " bytes of data, " << body << " of body";
      // The same with the body still to come, whole or in part.
      LinkFrame before = f;
      // For a body of 3, 1 byte is held and 2 are to come; for a body of 1, nothing is held yet.
      before.body.resize(body / 2);
      auto counted = EncodedLength(before, body - body / 2);
      ASSERT_TRUE(counted);
      EXPECT_EQ(*counted, *length) << data << " bytes of data, " << body << " of body";
    }
  }
  // With no payload and an empty type, the length is that of the type member alone in its braces.
  LinkFrame bare;
  ASSERT_TRUE(EncodedLength(bare));
  EXPECT_EQ(*EncodedLength(bare), Encoded(bare).size());
}

TEST(LinkFrame, TheStyleSwitchHasThreeStates) {
  LinkFrame f;
  f.type = "style";
  EXPECT_EQ(Encoded(f), R"({"type":"style"})");
  // False must be written, since a missing member means not set.
  f.style_enabled = false;
  EXPECT_EQ(Encoded(f), R"({"type":"style","style_enabled":false})");
  auto read = json::Decode<LinkFrame>(R"({"type":"style","style_enabled":false})");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->style_enabled.has_value());
  EXPECT_FALSE(*read->style_enabled);
  read = json::Decode<LinkFrame>(R"({"type":"style"})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->style_enabled.has_value());
}

TEST(LinkFrame, IdsAndOffsetsKeepEveryDigit) {
  // Values past 2^53 would lose their last digits through a double.
  auto read = json::Decode<LinkFrame>(
      R"({"type":"welcome","id":18446744073709551615,"offsets":{"0:a":9007199254740993}})");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->id, 18446744073709551615ull);
  // This is 2^53 + 1, which a double would round to an even neighbour.
  EXPECT_EQ(read->offsets.at("0:a"), 9007199254740993ll);
  EXPECT_EQ(Encoded(*read), R"({"type":"welcome","offsets":{"0:a":9007199254740993},"id":18446744073709551615})");
  // A fraction for an integer member is an error, not cut down to 1.
  EXPECT_FALSE(json::Decode<LinkFrame>(R"({"type":"file","offset":1.5})"));
}

}  // namespace
}  // namespace pellora::protocol
