/*
 * Pins the JSON form of the pairing, push and card records by comparing exact text, so member
 * order, omitted members and time format are all part of what is checked. Most cases encode a
 * record with Encoded, then read it or a literal back with Decoded and look at the members that
 * could be lost. The last two cases cover input of the wrong type, through DecodeError, and the
 * type member of the frames. A deliberate change to a record's wire form needs its expected
 * strings changed here as well.
 */
#include "protocol/pairing.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// Covers both ends of PairedDevice: a new device, where platform, via and connected are left out
// but last_seen is still written, and a fully filled one.
TEST(PairedDevice, NeverSeenDeviceWritesTheZeroTime) {
  PairedDevice device{.id = "d1", .name = "Ada's phone", .paired_at = At(1700000000)};
  std::string text = Encoded(device);
  EXPECT_EQ(text,
            R"({"id":"d1","name":"Ada's phone","paired_at":"2023-11-14T22:13:20Z",)"
            R"("last_seen":"0001-01-01T00:00:00Z"})");
  PairedDevice back = Decoded<PairedDevice>(text);
  // The year 1 text must come back as the zero time itself, since IsZero is how a never seen
  // device is recognized.
  EXPECT_TRUE(back.last_seen.IsZero());
  EXPECT_EQ(back.paired_at, At(1700000000));

  // Once set, the optional members take their fixed places between the required ones; they are not
  // added at the end. The last_seen value is 60 seconds after paired_at, hence 22:14:20 against
  // 22:13:20.
  device.platform = "ios";
  device.last_seen = At(1700000060);
  device.via = "grace";
  device.connected = 2;
  EXPECT_EQ(Encoded(device),
            R"({"id":"d1","name":"Ada's phone","platform":"ios","paired_at":"2023-11-14T22:13:20Z",)"
            R"("last_seen":"2023-11-14T22:14:20Z","via":"grace","connected":2})");
}

TEST(PairedDevice, TimesKeepTheirOffsetAndFraction) {
  PairedDevice back = Decoded<PairedDevice>(
      R"({"id":"d","name":"n","paired_at":"2024-03-01T10:00:00.5+02:00","last_seen":"0001-01-01T00:00:00Z"})");
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, which is second 1709280000 plus 500000000 nanoseconds.
  // The offset of two hours is kept apart as 7200 seconds.
  EXPECT_EQ(back.paired_at, base::Time::Unix(1709280000, 500000000));
  EXPECT_EQ(back.paired_at.OffsetSeconds(), 7200);
  EXPECT_TRUE(back.last_seen.IsZero());
  // Encoding gives back the original offset and fraction; a time normalized to UTC would name the
  // same instant but fail here.
  EXPECT_EQ(Encoded(back), R"({"id":"d","name":"n","paired_at":"2024-03-01T10:00:00.5+02:00",)"
                           R"("last_seen":"0001-01-01T00:00:00Z"})");
}

TEST(DevicesResult, GraceIsAbsentNotNullAndDevicesAlwaysAList) {
  DevicesResult result;
  // The default record shows which members are unconditional: the flag, the list as [] and the
  // count, with no grace_until.
  EXPECT_EQ(Encoded(result), R"({"required":false,"devices":[],"unpaired":0})");

  result.required = true;
  // 86400 seconds is exactly one day after the epoch, so the expected text is midnight on 2
  // January 1970.
  result.grace_until = At(86400);
  result.devices.push_back({.id = "d1", .name = "Mac", .paired_at = At(0)});
  result.unpaired = 1;
  std::string text = Encoded(result);
  EXPECT_EQ(text,
            R"({"required":true,"grace_until":"1970-01-02T00:00:00Z","devices":[{"id":"d1","name":"Mac",)"
            R"("paired_at":"1970-01-01T00:00:00Z","last_seen":"0001-01-01T00:00:00Z"}],"unpaired":1})");
  DevicesResult back = Decoded<DevicesResult>(text);
  ASSERT_TRUE(back.grace_until);
  EXPECT_EQ(*back.grace_until, At(86400));
  ASSERT_EQ(back.devices.size(), 1u);
  EXPECT_EQ(back.devices[0].name, "Mac");

  // Although the writer never produces null for this member, the reader must take null and a
  // missing member alike as no grace.
  EXPECT_FALSE(Decoded<DevicesResult>(R"({"required":true,"grace_until":null})").grace_until);
  EXPECT_FALSE(Decoded<DevicesResult>(R"({"required":true})").grace_until);
}

TEST(PairingState, OmitsDeviceAndGraceUntilKnown) {
  // An unpaired state still says "paired":false; just the device members and the grace time go
  // missing.
  EXPECT_EQ(Encoded(PairingState{.required = true}), R"({"required":true,"paired":false})");
  PairingState state{.required = true, .paired = true, .device_id = "d1", .device_name = "Phone",
                     .grace_until = At(60)};
  std::string text = Encoded(state);
  EXPECT_EQ(text, R"({"required":true,"paired":true,"device_id":"d1","device_name":"Phone",)"
                  R"("grace_until":"1970-01-01T00:01:00Z"})");
  PairingState back = Decoded<PairingState>(text);
  EXPECT_EQ(back.device_name, "Phone");
  EXPECT_EQ(back.grace_until, std::optional<base::Time>(At(60)));
}

TEST(PairStartResult, AddressesAreNullWhenNoneWereMade) {
  PairStartResult result{.token = "tok", .code = "ABCD2345", .expires = At(600)};
  // The optional list is unset here, which gives null. The next step sets it to an empty list and
  // expects [], so the two states stay distinct on the wire.
  EXPECT_EQ(Encoded(result), R"({"token":"tok","code":"ABCD2345","expires":"1970-01-01T00:10:00Z","addresses":null})");

  result.addresses.emplace();
  EXPECT_EQ(Encoded(result), R"({"token":"tok","code":"ABCD2345","expires":"1970-01-01T00:10:00Z","addresses":[]})");

  result.addresses->push_back({.kind = "local",
                               .url = "ws://192.168.1.5:8791/ws",
                               .link = "pellora://pair?u=ws://192.168.1.5:8791/ws&t=tok"});
  result.note = "No tailnet address.";
  std::string text = Encoded(result);
  EXPECT_EQ(text, R"({"token":"tok","code":"ABCD2345","expires":"1970-01-01T00:10:00Z","addresses":[)"
                  R"({"kind":"local","url":"ws://192.168.1.5:8791/ws",)"
                  R"("link":"pellora://pair?u=ws://192.168.1.5:8791/ws\u0026t=tok"}],"note":"No tailnet address."})");
  PairStartResult back = Decoded<PairStartResult>(text);
  ASSERT_TRUE(back.addresses);
  EXPECT_EQ((*back.addresses)[0].link, "pellora://pair?u=ws://192.168.1.5:8791/ws&t=tok");
  EXPECT_FALSE(Decoded<PairStartResult>(R"({"addresses":null})").addresses);

  // An error does not suppress the other members: token and code are written as "", expires as the
  // zero time and addresses as null, while the empty note is left out.
  PairStartResult refused{.error = "pairing is not available on this daemon; see its log"};
  EXPECT_EQ(Encoded(refused), R"({"token":"","code":"","expires":"0001-01-01T00:00:00Z","addresses":null,)"
                              R"("error":"pairing is not available on this daemon; see its log"})");
}

TEST(PairClaim, EveryMemberIsLeftOutWhenEmpty) {
  // Neither record has an unconditional member, so default values give an empty object.
  EXPECT_EQ(Encoded(PairClaim{}), "{}");
  EXPECT_EQ(Encoded(PairClaimResult{}), "{}");
  EXPECT_EQ(Encoded(PairClaim{.code = "ABCD2345", .name = "Phone", .platform = "ios"}),
            R"({"code":"ABCD2345","name":"Phone","platform":"ios"})");
  PairClaimResult result{.device_id = "d1", .credential = "secret", .daemon = "studio"};
  EXPECT_EQ(Encoded(result), R"({"device_id":"d1","credential":"secret","daemon":"studio"})");
  EXPECT_EQ(Encoded(PairClaimResult{.error = "that code has expired"}), R"({"error":"that code has expired"})");

  // A member the record doesn't know, even a nested one, is skipped without an error, and a known
  // member missing from the input stays empty.
  PairClaim claim = Decoded<PairClaim>(R"({"token":"t1","extra":{"nested":[1,2]}})");
  EXPECT_EQ(claim.token, "t1");
  EXPECT_EQ(claim.code, "");
}

TEST(PairingFrames, DevicePairedAndPairingRequiredWriteEveryMember) {
  // The type is filled by the record's initializer alone, and the other members are written even
  // when empty.
  EXPECT_EQ(Encoded(DevicePaired{}), R"({"type":"device_paired","device_id":"","device_name":"","credential":""})");
  EXPECT_EQ(Encoded(DevicePaired{.device_id = "d1", .device_name = "Phone", .credential = "c"}),
            R"({"type":"device_paired","device_id":"d1","device_name":"Phone","credential":"c"})");

  PairingRequired refused{.refused = "reply", .detail = std::string(kUnpairedRefusal)};
  // The sentence is spelled out here instead of taken from kUnpairedRefusal, so changing its
  // wording makes this check fail.
  EXPECT_EQ(Encoded(refused),
            R"({"type":"pairing_required","refused":"reply","detail":"This device isn't paired with Pellora, so it )"
            R"(can't act on your sessions. Run `pellora pair` on the computer running Pellora and scan the code."})");
  EXPECT_EQ(Decoded<PairingRequired>(Encoded(refused)).detail, kUnpairedRefusal);
}

TEST(PushAndCardTokens, OptionalMembersAndRoundTrip) {
  // The environment is optional in both token records: left out when empty, and read back when
  // present.
  EXPECT_EQ(Encoded(PushRegister{.token = "abcd"}), R"({"type":"push_register","token":"abcd"})");
  PushRegister push = Decoded<PushRegister>(R"({"type":"push_register","token":"abcd","environment":"development"})");
  EXPECT_EQ(push.environment, "development");

  EXPECT_EQ(Encoded(CardToken{.kind = "start", .token = "t"}), R"({"type":"card_token","kind":"start","token":"t"})");
  // With all members set, activity_id and environment follow the token in that order.
  CardToken update{.kind = "update", .token = "t2", .activity_id = "A-1", .environment = "production"};
  std::string text = Encoded(update);
  EXPECT_EQ(text, R"({"type":"card_token","kind":"update","token":"t2","activity_id":"A-1","environment":"production"})");
  CardToken back = Decoded<CardToken>(text);
  EXPECT_EQ(back.activity_id, "A-1");
  EXPECT_EQ(back.environment, "production");

  EXPECT_EQ(Encoded(CardEnded{}), R"({"type":"card_ended","activity_id":"","reason":""})");
  EXPECT_EQ(Decoded<CardEnded>(R"({"type":"card_ended","activity_id":"A-1","reason":"dismissed"})").reason,
            "dismissed");
}

TEST(CardState, CountsAndRowsAreWrittenEvenWhenZeroOrEmpty) {
  // Zero counts, empty strings and the empty list all appear, so a reader of the card finds the
  // same members in each state.
  EXPECT_EQ(Encoded(CardState{}), R"({"owed":0,"rows":[],"more":0,"updated_at":0})");
  EXPECT_EQ(Encoded(CardAttributes{}), R"({"started_at":0})");
  EXPECT_EQ(Encoded(CardRow{}), R"({"session_id":"","project":"","name":"","colour":"","shape_id":"","state":"","owed":0})");

  // The rows are added separately below, and owed is 3 while the single row owes 2, so the total
  // is seen to be stored and not summed from the rows.
  CardState state{.owed = 3, .more = 1, .updated_at = 4102444800};  // past 2^31 seconds
  state.rows.push_back({.session_id = "s1", .project = "web", .name = "Web", .colour = "#0a0b0c",
                        .shape_id = "owl-1", .state = "blocked", .owed = 2});
  std::string text = Encoded(state);
  EXPECT_EQ(text, R"({"owed":3,"rows":[{"session_id":"s1","project":"web","name":"Web","colour":"#0a0b0c",)"
                  R"("shape_id":"owl-1","state":"blocked","owed":2}],"more":1,"updated_at":4102444800})");
  CardState back = Decoded<CardState>(text);
  // Reading must keep 64 bits, since a signed 32-bit value ends at 2147483647.
  EXPECT_EQ(back.updated_at, 4102444800);
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0].state, "blocked");
  EXPECT_EQ(back.rows[0].owed, 2);
}

TEST(PairingRecords, AMemberOfTheWrongTypeMakesTheRecordUnreadable) {
  // The full message is fixed for this one case: it names the record, the member, the JSON type
  // found and the type wanted. The checks below just require some error.
  EXPECT_EQ(DecodeError<PairedDevice>(R"({"id":"d","connected":"2"})"),
            "json: cannot unmarshal string into Go struct field PairedDevice.connected of type int");
  EXPECT_NE(DecodeError<PairedDevice>(R"({"id":"d","last_seen":"yesterday"})"), "");
  // A number is not accepted as a time, not even 0 for a device never seen.
  EXPECT_NE(DecodeError<PairedDevice>(R"({"id":"d","last_seen":0})"), "");
  EXPECT_NE(DecodeError<DevicesResult>(R"({"devices":{"id":"d"}})"), "");
  // An error inside a list element must fail the whole record, not drop the element.
  EXPECT_NE(DecodeError<DevicesResult>(R"({"devices":[{"id":7}]})"), "");
  EXPECT_NE(DecodeError<DevicesResult>(R"({"required":"yes"})"), "");
  // Integer members refuse a fraction instead of rounding it; the next line checks the same inside
  // a row.
  EXPECT_NE(DecodeError<CardState>(R"({"updated_at":1.5})"), "");
  EXPECT_NE(DecodeError<CardState>(R"({"rows":[{"owed":-1.5}]})"), "");
  EXPECT_NE(DecodeError<CardToken>(R"({"token":["t"]})"), "");
  // A record must be a JSON object, so an array at the top is refused as well.
  EXPECT_NE(DecodeError<PairClaim>(R"(["token"])"), "");
  EXPECT_NE(DecodeError<PairStartResult>(R"({"addresses":[{"url":false}]})"), "");
}

TEST(PairingRecords, FramesCarryTheirTypeFirst) {
  // The last value of each case is false for the two frames the daemon sends and true for the
  // three an app sends. The frames are encoded from default values, so the type comes from the
  // initializers.
  const FrameCase cases[] = {
      {Encoded(DevicePaired{}), "device_paired", false},
      {Encoded(PairingRequired{}), "pairing_required", false},
      {Encoded(PushRegister{}), "push_register", true},
      {Encoded(CardToken{}), "card_token", true},
      {Encoded(CardEnded{}), "card_ended", true},
  };
  ExpectFramesCarryTheirTypeFirst(cases);
}

}  // namespace
}  // namespace pellora::protocol
