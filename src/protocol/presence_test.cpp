/*
 * Checks the JSON form of the presence, attention, desk, call and scorecard records in both
 * directions. Encoded gives the exact text, which the tests compare as a whole, so renaming,
 * reordering or newly omitting a member shows up here. Decoded reads text back into a record, and
 * DecodeError gives the message of a failed read. The last two tests cut across the records: one
 * feeds them values of the wrong type, the other checks the type member that starts each frame.
 */
#include "protocol/presence.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// The difference has to survive a round trip, so each state is encoded and then decoded again.
TEST(Presence, ViewingAbsentDiffersFromViewingNone) {
  // The app does not say what it shows.
  Presence silent{.attending = true};
  EXPECT_EQ(Encoded(silent), R"({"type":"presence","attending":true})");
  EXPECT_EQ(Decoded<Presence>(Encoded(silent)).viewing, std::nullopt);

  // The app shows no session.
  Presence none{.attending = true, .viewing = ""};
  EXPECT_EQ(Encoded(none), R"({"type":"presence","attending":true,"viewing":""})");
  EXPECT_EQ(Decoded<Presence>(Encoded(none)).viewing, std::optional<std::string>(""));

  // attending is false here and still appears in the text, while the other members show that
  // optional texts are written once they are set.
  Presence full{.attending = false, .device = "Ada's phone", .reason = "backgrounded", .viewing = "s1"};
  std::string text = Encoded(full);
  EXPECT_EQ(text, R"({"type":"presence","attending":false,"device":"Ada's phone","reason":"backgrounded","viewing":"s1"})");
  Presence back = Decoded<Presence>(text);
  EXPECT_FALSE(back.attending);
  EXPECT_EQ(back.reason, "backgrounded");
  EXPECT_EQ(back.viewing, std::optional<std::string>("s1"));

  // A null from the app says nothing about the view either.
  EXPECT_EQ(Decoded<Presence>(R"({"type":"presence","attending":true,"viewing":null})").viewing, std::nullopt);
}

TEST(Attention, ItemsAndSilenceAreAlwaysWritten) {
  // An Attention without items and with zero silence still shows both members, as [] and 0.
  EXPECT_EQ(Encoded(Attention{.attention_id = "a1", .line = "Two sessions need you."}),
            R"({"type":"attention","attention_id":"a1","line":"Two sessions need you.","items":[],"silence_seconds":0})");

  Attention ask{.attention_id = "a2", .line = "Web is asking.", .silence_seconds = 8.5};
  // This item has no headline and the next one has, so the text below covers both forms of an
  // item.
  ask.items.push_back({.session_id = "s1", .session = "Web", .what = "permission"});
  ask.items.push_back({.session_id = "s2", .session = "Api", .what = "question", .headline = "Which port?"});
  std::string text = Encoded(ask);
  EXPECT_EQ(text, R"({"type":"attention","attention_id":"a2","line":"Web is asking.","items":[)"
                  R"({"session_id":"s1","session":"Web","what":"permission"},)"
                  R"({"session_id":"s2","session":"Api","what":"question","headline":"Which port?"}],"silence_seconds":8.5})");
  Attention back = Decoded<Attention>(text);
  // Stops the test if an item got lost, because the next line indexes the list.
  ASSERT_EQ(back.items.size(), 2u);
  EXPECT_EQ(back.items[1].headline, "Which port?");
  EXPECT_EQ(back.silence_seconds, 8.5);
}

TEST(AttentionResult, ReasonIsOptional) {
  EXPECT_EQ(Encoded(AttentionResult{.attention_id = "a1", .outcome = "call"}),
            R"({"type":"attention_result","attention_id":"a1","outcome":"call"})");
  AttentionResult back =
      Decoded<AttentionResult>(R"({"type":"attention_result","attention_id":"a1","outcome":"declined","reason":"busy"})");
  EXPECT_EQ(back.outcome, "declined");
  EXPECT_EQ(back.reason, "busy");
}

TEST(Desk, IdleZeroAndNoGuiAreWrittenButUnlockedIsNot) {
  // A default desk shrinks to two members, the ones whose false or zero carries meaning.
  EXPECT_EQ(Encoded(Desk{}), R"({"gui":false,"idle_seconds":0})");
  // A negative idle time goes out unchanged and is neither dropped nor raised to zero.
  EXPECT_EQ(Encoded(Desk{.idle_seconds = -1}), R"({"gui":false,"idle_seconds":-1})");

  // Sets each scalar member of Desk, and the lists of records are added below. The initialisers
  // must keep the struct's declaration order to compile.
  Desk desk{.gui = true, .front = "com.apple.Terminal", .front_name = "Terminal", .locked = true,
            .idle_seconds = 12.25, .addrs = {"192.168.1.5", "100.64.0.2"}, .took_ms = 41,
            .errors = {"no zellij to ask"}};
  desk.terminal_ttys.push_back({.tty = "/dev/ttys001", .input_seconds = 0});
  // remote_port is not set, so the expected text has local_port without it.
  desk.remotes.push_back({.pid = 812, .kind = "ssh", .tty = "ttys002", .terminal = true,
                          .remote_ip = "10.0.0.2", .local_port = 52001});
  DeskZellij session{.session = "main"};
  session.clients.push_back({.id = 1, .pane = "terminal_3"});
  // terminal stays false and mosh_port stays 0, and the expected text names neither.
  session.procs.push_back({.pid = 900, .tty = "ttys002", .via = "ssh", .peer_ip = "10.0.0.2", .peer_port = 22,
                           .note = "matched by tty"});
  desk.zellij.push_back(session);
  // Has a name and an error but no clients or procs, so both lists must be missing from its
  // object.
  desk.zellij.push_back({.session = "side", .error = "zellij did not answer"});

  std::string text = Encoded(desk);
  EXPECT_EQ(text,
            R"({"gui":true,"front":"com.apple.Terminal","front_name":"Terminal","locked":true,"idle_seconds":12.25,)"
            R"("addrs":["192.168.1.5","100.64.0.2"],"terminal_ttys":[{"tty":"/dev/ttys001","input_seconds":0}],)"
            R"("remotes":[{"pid":812,"kind":"ssh","tty":"ttys002","terminal":true,"remote_ip":"10.0.0.2","local_port":52001}],)"
            R"("zellij":[{"session":"main","clients":[{"id":1,"pane":"terminal_3"}],"procs":[{"pid":900,"tty":"ttys002",)"
            R"("via":"ssh","peer_ip":"10.0.0.2","peer_port":22,"note":"matched by tty"}]},)"
            R"({"session":"side","error":"zellij did not answer"}],"took_ms":41,"errors":["no zellij to ask"]})");
  Desk back = Decoded<Desk>(text);
  // Encoding the decoded desk again compares each written member at once, so a name that from_json
  // misses would show as a gap in the text.
  EXPECT_EQ(Encoded(back), text);
  ASSERT_EQ(back.zellij.size(), 2u);
  EXPECT_EQ(back.zellij[0].procs[0].peer_port, 22);
  EXPECT_EQ(back.remotes[0].kind, "ssh");

  EXPECT_EQ(Encoded(ProcFacts{}), "{}");
  EXPECT_EQ(Encoded(ProcFacts{.parent_pid = 77, .nested = true}), R"({"parent_pid":77,"nested":true})");
  // The reverse of the remote above: here the remote port is set and the local one left out, and
  // pid is written although it is 0.
  EXPECT_EQ(Encoded(DeskRemote{.kind = "mosh-client", .remote_port = 60001}),
            R"({"pid":0,"kind":"mosh-client","remote_port":60001})");
  EXPECT_EQ(Encoded(ZellijProc{.pid = 5, .mosh_port = 60002}), R"({"pid":5,"mosh_port":60002})");
}

TEST(LiveCallRecords, OmitRulesAndRoundTrip) {
  // provider and reason are empty, so an opened call consists of type, conversation and state.
  EXPECT_EQ(Encoded(LiveCall{.conversation_id = "c1", .state = "open"}),
            R"({"type":"live_call","conversation_id":"c1","state":"open"})");
  LiveCall ended = Decoded<LiveCall>(
      R"({"type":"live_call","conversation_id":"c1","provider":"openai","state":"ended","reason":"hung up"})");
  EXPECT_EQ(ended.provider, "openai");
  EXPECT_EQ(ended.reason, "hung up");

  LiveRelay relay{.conversation_id = "c1", .relay_id = "r1", .session_id = "s1", .session = "Web",
                  .mode = "brief", .text = "Tests pass."};
  // First without kind and ttl, then with both, on the same relay.
  EXPECT_EQ(Encoded(relay), R"({"type":"live_relay","conversation_id":"c1","relay_id":"r1","session_id":"s1",)"
                            R"("session":"Web","mode":"brief","text":"Tests pass."})");
  relay.kind = "walkthrough";
  relay.ttl = 90;
  std::string text = Encoded(relay);
  // kind lands between mode and text, and ttl at the end: the place follows the order of the
  // writer's calls, not the moment at which the field was set.
  EXPECT_EQ(text, R"({"type":"live_relay","conversation_id":"c1","relay_id":"r1","session_id":"s1",)"
                  R"("session":"Web","mode":"brief","kind":"walkthrough","text":"Tests pass.","ttl":90})");
  EXPECT_EQ(Decoded<LiveRelay>(text).ttl, 90);

  EXPECT_EQ(Encoded(LiveRelayed{.conversation_id = "c1", .relay_id = "r1"}),
            R"({"type":"live_relayed","conversation_id":"c1","relay_id":"r1"})");
}

TEST(ScorecardEvent, DurationAndTimeAreLeftOutWhenZero) {
  EXPECT_EQ(Encoded(ScorecardEvent{.kind = "reply_sent"}), R"({"type":"scorecard_event","kind":"reply_sent"})");
  // 5000000000 is beyond the 32-bit range, so a narrower type anywhere on the way would spoil the
  // value.
  ScorecardEvent event{.kind = "speech_started", .via = "phone", .detail = "first audio", .ms = 5000000000,
                       .at = At(1700000000)};
  std::string text = Encoded(event);
  // The time is written as UTC text with a Z: 1700000000 seconds after the Unix epoch is
  // 2023-11-14T22:13:20Z.
  EXPECT_EQ(text, R"({"type":"scorecard_event","kind":"speech_started","via":"phone","detail":"first audio",)"
                  R"("ms":5000000000,"at":"2023-11-14T22:13:20Z"})");
  ScorecardEvent back = Decoded<ScorecardEvent>(text);
  EXPECT_EQ(back.ms, 5000000000);
  EXPECT_EQ(back.at, At(1700000000));
  // A missing time must read as the zero time, the same value that the writer leaves out.
  EXPECT_TRUE(Decoded<ScorecardEvent>(R"({"kind":"k"})").at.IsZero());
}

TEST(PresenceRecords, AMemberOfTheWrongTypeMakesTheRecordUnreadable) {
  // Only this case fixes the full message, which names the JSON type found, the record with its
  // member and the type wanted. The cases below ask only for some error.
  EXPECT_EQ(DecodeError<Presence>(R"({"type":"presence","attending":"yes"})"),
            "json: cannot unmarshal string into Go struct field Presence.attending of type bool");
  EXPECT_NE(DecodeError<Presence>(R"({"type":"presence","viewing":3})"), "");
  // The bad value sits inside a list element, and the error must still reach the outer record. The
  // Desk case below goes two lists deep.
  EXPECT_NE(DecodeError<Attention>(R"({"items":[{"session_id":1}]})"), "");
  EXPECT_NE(DecodeError<Attention>(R"({"silence_seconds":"8"})"), "");
  EXPECT_NE(DecodeError<Desk>(R"({"zellij":[{"clients":[{"id":"1"}]}]})"), "");
  EXPECT_NE(DecodeError<Desk>(R"({"addrs":"10.0.0.1"})"), "");
  // A fraction is no valid int; it is refused instead of being cut to 1.
  EXPECT_NE(DecodeError<DeskRemote>(R"({"pid":1.5})"), "");
  EXPECT_NE(DecodeError<LiveRelay>(R"({"ttl":"90"})"), "");
  EXPECT_NE(DecodeError<ScorecardEvent>(R"({"at":"not a time"})"), "");
  EXPECT_NE(DecodeError<ScorecardEvent>(R"({"ms":"5"})"), "");

  // Unknown members are ignored, missing ones stay at zero.
  Presence p = Decoded<Presence>(R"({"type":"presence","future":{"a":[1,{"b":null}]},"device":"d"})");
  EXPECT_FALSE(p.attending);
  EXPECT_EQ(p.device, "d");
  EXPECT_EQ(p.viewing, std::nullopt);
}

TEST(PresenceRecords, FramesCarryTheirTypeFirst) {
  // Default records are enough, because type is preset by the struct and not by the caller. The
  // flag is true for records that go from app to daemon and false for attention and live_relay,
  // which go the other way. A new record with a type needs a row here.
  const FrameCase cases[] = {
      {Encoded(Presence{}), "presence", true},
      {Encoded(Attention{}), "attention", false},
      {Encoded(AttentionResult{}), "attention_result", true},
      {Encoded(LiveCall{}), "live_call", true},
      {Encoded(LiveRelay{}), "live_relay", false},
      {Encoded(LiveRelayed{}), "live_relayed", true},
      {Encoded(ScorecardEvent{}), "scorecard_event", true},
  };
  ExpectFramesCarryTheirTypeFirst(cases);
}

}  // namespace
}  // namespace pellora::protocol
