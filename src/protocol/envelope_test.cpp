/*
 * Checks the two message tables and the reading of a frame's type. The table tests compare sizes,
 * look for duplicates and make sure that the two directions share no type. The envelope tests
 * cover frames that can be read, frames that must fail, and the second reading of a frame as its
 * full record. The last two tests tie the records to the tables through the type that a default
 * record carries.
 */
#include "protocol/envelope.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/backlog.h"
#include "protocol/feed.h"
#include "protocol/hello.h"
#include "protocol/session.h"
#include "protocol/speech.h"

namespace pellora::protocol {
namespace {

TEST(MessageTable, NamesEveryAppMessageOnceAndOnlyExactly) {
  auto types = AppMessageTypes();
  EXPECT_EQ(types.size(), 39u);
  // A set drops duplicates, so equal sizes mean that no type is listed twice.
  std::set<std::string_view> distinct(types.begin(), types.end());
  EXPECT_EQ(distinct.size(), types.size());
  for (std::string_view type : types) EXPECT_TRUE(IsAppMessageType(type)) << type;

  // Besides variants in case, blanks and hyphens, the list holds real types that apps do not send:
  // "hello", "speaking" and "backlog" come from the daemon, and "attach" belongs to the local API.
  for (std::string_view near_miss : {"Reply", "REPLY", " reply", "reply ", "reply\n", "", "hello", "speaking",
                                     "backlog", "style-get", "attach"}) {
    EXPECT_FALSE(IsAppMessageType(near_miss)) << '"' << near_miss << '"';
  }
}

TEST(MessageTable, DaemonFramesAreDistinctAndNotAppMessages) {
  auto frames = DaemonFrameTypes();
  EXPECT_EQ(frames.size(), 35u);
  std::set<std::string_view> distinct(frames.begin(), frames.end());
  EXPECT_EQ(distinct.size(), frames.size());
  // A type found in both tables would be taken for an app message although the daemon sends it.
  for (std::string_view type : frames) EXPECT_FALSE(IsAppMessageType(type)) << type;
}

TEST(Envelope, ReadsTypeAndIgnoresTheRest) {
  struct Case {
    std::string text;
    std::string type;
  };
  // The type is taken from the top level only, so the nested one is not picked up. A null frame,
  // an empty object and a null type all read as an empty type, and "Reply" is read as it stands
  // because matching is a separate step.
  const Case cases[] = {
      {R"({"type":"style_get","theme":"dark","n":[1,2]})", "style_get"},
      {R"({"extra":{"type":"nested"},"type":"backlog_stop"})", "backlog_stop"},
      {R"({"type":"Reply"})", "Reply"},
      {"null", ""},
      {"{}", ""},
      {R"({"type":null})", ""},
      {R"(  {"type":"heard"}  )", "heard"},
  };
  for (const auto& c : cases) {
    auto envelope = ReadEnvelope(c.text);
    ASSERT_TRUE(envelope) << c.text << ": " << envelope.error().Message();
    EXPECT_EQ(envelope->type, c.type) << c.text;
  }
  // The envelope-only messages are complete as read.
  for (std::string_view text : {R"({"type":"style_get","x":1})", R"({"type":"style_reset","session_id":"s"})",
                                R"({"type":"backlog_skip","item_id":7})", R"({"type":"backlog_stop","a":null})"}) {
    // The item_id of 7 in one of these texts does no harm: the envelope does not read that member,
    // so its type is not checked.
    auto envelope = ReadEnvelope(text);
    ASSERT_TRUE(envelope) << text;
    EXPECT_TRUE(IsAppMessageType(envelope->type)) << text;
  }
}

TEST(Envelope, UnreadableFrames) {
  // Covers a type that is not a string, a top level that is an array, a string or a number, and
  // text that is empty, cut short or followed by more text.
  for (std::string_view text : {R"({"type":5})", R"({"type":["reply"]})", R"([{"type":"reply"}])", R"("reply")",
                                "42", "", "{\"type\":", "not json", R"({"type":"reply"} trailing)"}) {
    auto envelope = ReadEnvelope(text);
    EXPECT_FALSE(envelope) << text;
  }
  auto wrong = ReadEnvelope(R"({"type":true})");
  ASSERT_FALSE(wrong);
  // The whole wording is compared, including the names of the record and the member, so renaming
  // either in the error text breaks this test.
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal bool into Go struct field Envelope.type of type string");
}

TEST(Envelope, ReadsFromAParsedFrame) {
  auto frame = json::Parse(R"({"type":"feed_subscribe","session_id":"abc"})");
  ASSERT_TRUE(frame);
  auto envelope = ReadEnvelopeValue(*frame);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->type, "feed_subscribe");
  // The same parsed frame serves both readings, so a caller can look at the type first and then
  // decode the record without parsing the text again.
  auto record = json::DecodeValue<FeedSubscribe>(*frame);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->session_id, "abc");
}

// The first member of an encoded frame record and its value.
template <class T>
std::pair<std::string, std::string> FirstMember(const T& record) {
  json::Value j = json::ToValue(record);
  // Without this an empty object would have no first member to look at. The empty pair returned
  // instead fails the comparison with "type" in the caller.
  if (!j.is_object() || j.empty()) return {};
  auto first = j.items().begin();
  // A value that is not a string becomes "?", which equals no type name, so the mismatch shows up
  // as a failed comparison.
  return {first.key(), first.value().is_string() ? first.value().template get<std::string>() : "?"};
}

TEST(Envelope, DaemonFramesWriteTheirFixedTypeFirst) {
  // Each record is encoded with nothing set, so the type must come from the record's own default.
  // Objects keep their members in the order written, which is why the first one can be checked.
  const std::pair<std::pair<std::string, std::string>, std::string_view> frames[] = {
      {FirstMember(Hello{}), kTypeHello},
      {FirstMember(Session{}), kTypeSession},
      {FirstMember(SessionGone{}), kTypeSessionGone},
      {FirstMember(Hosts{}), kTypeHosts},
      {FirstMember(Shape{}), kTypeShape},
      {FirstMember(Speaking{}), kTypeSpeaking},
      {FirstMember(Spoken{}), kTypeSpoken},
      {FirstMember(Speech{}), kTypeSpeech},
      {FirstMember(NothingToPlay{}), kTypeNothingToPlay},
      {FirstMember(FeedEntryEvent{}), kTypeFeedEntry},
      {FirstMember(FeedHistoryEvent{}), kTypeFeedHistory},
      {FirstMember(FeedTurnEndEvent{}), kTypeFeedTurnEnd},
      {FirstMember(FeedSummaryEvent{}), kTypeFeedSummary},
      {FirstMember(Backlog{}), kTypeBacklog},
      {FirstMember(BacklogCleared{}), kTypeBacklogCleared},
  };
  // The two calls return separate spans over the same array, so this begin and this end belong
  // together.
  std::set<std::string_view> known(DaemonFrameTypes().begin(), DaemonFrameTypes().end());
  for (const auto& [first, type] : frames) {
    EXPECT_EQ(first.first, "type");
    EXPECT_EQ(first.second, type);
    EXPECT_TRUE(known.count(type)) << type;
  }
}

TEST(Envelope, AppMessagesAreReadUnderTheirOwnType) {
  // Here the default type is read straight from the record, without encoding it.
  const std::pair<std::string, std::string_view> messages[] = {
      {Heard{}.type, kTypeHeard},
      {Playback{}.type, kTypePlayback},
      {Unplayable{}.type, kTypeUnplayable},
      {SpeechRequest{}.type, kTypeSpeechRequest},
      {SpeechCancel{}.type, kTypeSpeechCancel},
      {FeedSubscribe{}.type, kTypeFeedSubscribe},
      {FeedUnsubscribe{}.type, kTypeFeedUnsubscribe},
      {BacklogPlay{}.type, kTypeBacklogPlay},
  };
  for (const auto& [type, expected] : messages) {
    EXPECT_EQ(type, expected);
    EXPECT_TRUE(IsAppMessageType(type)) << type;
  }
}

}  // namespace
}  // namespace pellora::protocol
