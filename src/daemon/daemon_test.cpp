// The daemon's small pure rules: utterance ids, audio length, answer
// matching, log lines on one line, reply checks, announcements and card
// states.
#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "daemon/briefings.h"

namespace pellora::daemon {
namespace {

// An id counts only when it is "u" followed by a decimal number that fits in 64 bits. Others are
// passed over without an error, and an empty backlog gives 0.
TEST(UtteranceIDTest, HighestNumberedBacklogID) {
  auto items = [](std::vector<std::string> ids) {
    std::vector<protocol::BacklogItem> out;
    for (auto& id : ids) out.emplace_back().id = id;
    return out;
  };
  // The comparison is numeric: as text, "u7" would sort above "u12".
  EXPECT_EQ(highestUtteranceID(items({"u7", "u12", "x3", "u"})), 12u);
  EXPECT_EQ(highestUtteranceID(items({})), 0u);
  // The first id is 2^64 - 1, the largest value that fits; the second is one past it. Neither that
  // overflow nor the sign or trailing letter may disturb the maximum.
  EXPECT_EQ(highestUtteranceID(items({"u18446744073709551615", "u18446744073709551616", "u-1", "u1a"})),
            18446744073709551615u);
}

TEST(AudioLengthTest, FromTheWavHeaderElseBySize) {
  // Empty audio has its own answer of 2 s, not the 1 s floor of the size estimate.
  EXPECT_EQ(estimateAudioDuration({}, "audio/wav"), std::chrono::seconds(2));
  // A WAV of one second at 32000 bytes a second.
  std::vector<std::uint8_t> wav(44 + 32000, 0);
  // Only the tag and the byte rate are filled in. The header's size fields stay zero, so the
  // length has to come from the size of the buffer.
  std::memcpy(wav.data(), "RIFF", 4);
  wav[28] = 0x00, wav[29] = 0x7d;  // byte rate 32000, little-endian
  EXPECT_EQ(estimateAudioDuration(wav, "audio/wav"), std::chrono::seconds(1));
  // Not WAV: a second per 16000 bytes, at least 1 s and at most 300 s.
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(48000), "audio/mpeg"), std::chrono::seconds(3));
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(10), "audio/mpeg"), std::chrono::seconds(1));
  EXPECT_EQ(estimateAudioDuration(std::vector<std::uint8_t>(16000 * 400), "audio/mpeg"), std::chrono::seconds(300));
}

// Runs of whitespace count as one space, then either answer may contain the other. Empty text
// matches only empty text, although every string contains the empty one.
TEST(AnswerTest, SameAnswerIgnoresSpacingAndContainment) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const auto& c : std::vector<Case>{{"All  tests\npass.", "All tests pass.", true},
                                         {"All tests pass.", "tests pass", true},
                                         {"pass", "All tests pass. Done.", true},
                                         {"  ", "", true},
                                         {"", "x", false},
                                         {"Tests fail.", "Tests pass.", false}}) {
    EXPECT_EQ(sameAnswer(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
}

TEST(LogLineTest, FirstLineJoinsWordsAndCutsBytes) {
  EXPECT_EQ(firstLine("  one\ntwo\t three  ", 160), "one two three");
  std::string text(400, 'a');
  // The newline turns into a space, so both calls work on the same joined text. The limit counts
  // the bytes kept, and the ellipsis is added on top of it.
  text[100] = '\n';
  EXPECT_EQ(firstLine(text, 160), firstLine(text, 1000).substr(0, 160) + "…");
}

// An empty result means accepted; otherwise it is the message, with images numbered from 1. The
// type is told from the leading bytes, so these stubs pass without being decodable pictures.
TEST(ReplyChecksTest, Images) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0};
  EXPECT_EQ(checkImagesMax({png, jpeg}, 4), "");
  EXPECT_EQ(checkImagesMax({png, png, png, png, png}, 4), "too many images: 5, the limit is 4");
  EXPECT_EQ(checkImagesMax({png, {}}, 4), "image 2 is empty");
  EXPECT_EQ(checkImagesMax({{'G', 'I', 'F'}}, 4), "image 1 is not a JPEG or PNG");
  // One byte over 10 MiB. With the second byte set below, the data starts like a JPEG, so the size
  // is the only reason to refuse it.
  std::vector<std::uint8_t> big(10'485'761, 0xff);
  big[1] = 0xd8;
  EXPECT_EQ(checkImagesMax({big}, 4), "image 1 is 10485761 bytes, the limit is 10485760");
}

TEST(ReplyChecksTest, VideoAndItsText) {
  // The path is compared as text below, so it is normalised first; a doubled slash would make
  // equal paths differ.
  std::string dir = std::filesystem::path(testing::TempDir() + "pellora-video").lexically_normal().string();
  std::filesystem::create_directories(dir + "/uploads");
  std::ofstream(dir + "/uploads/1-2.mp4") << "mp4";
  protocol::ReplyVideo clip{.upload = "1-2.mp4", .duration = 12.5, .transcript = "look  here\nnow",
                            .frame_times = {0.5, 6}};
  // The pair holds the file's path and an error, empty on success. The last argument is the number
  // of frames, which must equal the number of frame times.
  EXPECT_EQ(checkVideo(dir, clip, 2), std::make_pair(dir + "/uploads/1-2.mp4", std::string()));
  EXPECT_EQ(checkVideo(dir, clip, 3).second, "2 frame times for 3 frames");
  EXPECT_EQ(checkVideo(dir, clip, 0).second, "a clip needs its frames");
  auto bad = clip;
  // A name with a directory part is refused for its form, with a different message from the
  // well-formed name below that has no file.
  bad.upload = "../1-2.mp4";
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip's upload name is not one the daemon gave out");
  bad.upload = "3-4.mp4";
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip was not uploaded, or has expired");
  // Start again from the good clip, or the bad upload name would still be there beside the
  // duration under test.
  bad = clip;
  bad.duration = 61;
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip is 61 s long, the limit is 60 s");
  EXPECT_EQ(videoText("/u/1-2.mp4", clip),
            "\n[Attached video: /u/1-2.mp4, 12.5 s]\n[Said in the video: look here now]\n[Frames from the video, in "
            "order, at 0.5, 6]");
  std::filesystem::remove_all(dir);
}

TEST(ReplyChecksTest, SavedUploadsAreRemovedWhenOneFails) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::string dir = testing::TempDir() + "/pellora-uploads";
  std::filesystem::remove_all(dir);
  // 1000 ms is 1000000000 ns, which becomes the file name's prefix; the suffix numbers the images
  // from 1. The directory was just removed, so the call has to cope with its absence.
  auto saved = saveUploadsMax(dir, base::Time::UnixMilli(1000), {png, png}, 4);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(std::filesystem::path((*saved)[0]).filename().string(), "1000000000-1.png");
  EXPECT_FALSE(saveUploadsMax("", base::Time::Now(), {png}, 4));
  std::filesystem::remove_all(dir);
}

// The name is trimmed and capitalised before it is put in front. Blank text stays empty instead of
// becoming a bare "Web here."
TEST(AnnouncedTest, NameInFrontUnlessAlreadyThere) {
  EXPECT_EQ(announced("web", "Tests pass."), "Web here. Tests pass.");
  EXPECT_EQ(announced(" web ", "web is green."), "web is green.");
  EXPECT_EQ(announced("", "  Tests pass. "), "Tests pass.");
  EXPECT_EQ(announced("web", "  "), "");
}

TEST(CardStateTest, BlockedWorkingIdle) {
  base::Time now = base::Time::Now();
  registry::Session s;
  EXPECT_EQ(sessionCardState(s, now), "idle");
  s.Activity.last_event_at = now.Add(-std::chrono::minutes(1));
  EXPECT_EQ(sessionCardState(s, now), "working");
  s.Activity.turn_ended_at = now;
  EXPECT_EQ(sessionCardState(s, now), "idle");
  // Clearing the turn's end leaves the age of the last event to decide: one minute was recent
  // enough for "working", eleven is not.
  s.Activity.turn_ended_at = {};
  s.Activity.last_event_at = now.Add(-std::chrono::minutes(11));
  EXPECT_EQ(sessionCardState(s, now), "idle");
  // The last event is still stale here, so waiting alone gives "blocked" and outranks "idle".
  s.Waiting.kind = "permission";
  EXPECT_EQ(sessionCardState(s, now), "blocked");
}

TEST(ShownTest, ContinuedAndEmptyNestedSessionsAreNotShown) {
  registry::Session s;
  EXPECT_TRUE(shown(s));
  s.ContinuedIn = "next";
  EXPECT_FALSE(shown(s));
  s.ContinuedIn.clear();
  s.Nested = true;
  s.TranscriptPath = testing::TempDir() + "/pellora-nested.jsonl";
  // Writing nothing still creates the file, so this covers an empty transcript, not a missing one.
  std::ofstream(s.TranscriptPath) << "";
  EXPECT_FALSE(shown(s));
  // The temporary stream closes at the end of the statement, so the line is on disk before shown()
  // runs. The session itself is unchanged; only the file's content flips the result.
  std::ofstream(s.TranscriptPath) << "{}\n";
  EXPECT_TRUE(shown(s));
  std::filesystem::remove(s.TranscriptPath);
}

}  // namespace
}  // namespace pellora::daemon
