/*
 * Covers the path from text and silences to timed words, first through the single functions and
 * then through Timer and the ffmpeg detector. Most expected times are worked out from the word
 * weights, so a change to a weight, a window or the rounding shows up here as a different number
 * of nanoseconds. Fake engines and detectors stand in where a test needs a known answer, a failure
 * or a delay. Only the last test runs a real ffmpeg, and it is skipped when none is found.
 */
#include "voice/timings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "voice/gemini.h"
#include "voice/mp3_compressor.h"
#include "voice/voice_test_util.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;
using testutil::FakePrograms;
using testutil::bg;

// The end parseSilences gives to a silence that is still open when the report stops.
constexpr base::Duration kOpen = base::Duration::max();

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(w.Text);
  return out;
}

TEST(WeightsTest, SayAndPause) {
  // Four digits at 2.2 each on top of the base of 1.2.
  EXPECT_DOUBLE_EQ(sayWeight("2026"), 10.0);
  EXPECT_DOUBLE_EQ(sayWeight("year"), 5.2);
  EXPECT_DOUBLE_EQ(sayWeight("Grüße"), 6.2);  // letters of any script
  EXPECT_DOUBLE_EQ(sayWeight("a+b"), 6.2);
  // The apostrophe adds nothing, so this weighs as much as any word of four letters.
  EXPECT_DOUBLE_EQ(sayWeight("don't"), 5.2);

  struct Case {
    const char* word;
    bool lineBreak;
    double weight;
  };
  const Case cases[] = {
      {"done.\")", false, 5.0}, {"really?\u201D", false, 5.0}, {"so\u2026", false, 5.0}, {"-", false, 0},
      {"well-", false, 2.5},    {"first,", false, 2.5},        {"wait\u2014", false, 2.5}, {"word", true, 5.0},
      {"word", false, 0},       {"')", false, 0},              {"list:", true, 5.0},
  };
  // The rows cover marks hidden behind closing quotes, a lone hyphen, a word that is nothing but
  // closing signs, and a line break that outranks a colon.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pauseWeight(c.word, c.lineBreak), c.weight) << c.word;

  // The line feed after "two" has blanks on both sides and still marks that word; the one at the
  // very end marks "four", though no word follows.
  const auto tokens = tokenize("  one\ttwo \n three\u00A0four\n");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].text, "one");
  EXPECT_FALSE(tokens[0].lineBreak);
  EXPECT_TRUE(tokens[1].lineBreak);
  EXPECT_EQ(tokens[2].text, "three");  // U+00A0 is white space
  EXPECT_TRUE(tokens[3].lineBreak);
}

TEST(EstimateTest, SpreadsWordsByWeight) {
  auto one = EstimateWords("Hello", 2s, {});
  ASSERT_EQ(one.Words.size(), 1u);
  EXPECT_EQ(one.Words[0].Start, 0ns);
  EXPECT_EQ(one.Words[0].End, 2s);

  // "Hi" weighs 3.2 and "there." 6.2, so the first word ends at 3.2 / 9.4 of a second, truncated
  // to whole nanoseconds. No pause follows "Hi", so the second word starts at that same instant.
  auto two = EstimateWords("Hi there.", 1s, {});
  ASSERT_EQ(two.Words.size(), 2u);
  EXPECT_EQ(two.Words[0].End, 340'425'531ns);
  EXPECT_EQ(two.Words[1].Start, 340'425'531ns);
  EXPECT_EQ(two.Words[1].End, 1s);
  EXPECT_EQ(two.Candidates, 0);  // the last word's pause never counts

  EXPECT_TRUE(EstimateWords("", 1s, {}).Words.empty());
  // A clip of zero length has no time to share out and gives no words, even though the text has
  // one.
  EXPECT_TRUE(EstimateWords("Hi", 0ns, {}).Words.empty());
}

// The last word of a stretch ends exactly at the stretch's end, so its
// caption ends there in whole milliseconds too, whatever the length.
TEST(EstimateTest, TheLastWordEndsAtItsSegmentsEnd) {
  // A lead above zero becomes a silence from the clip's start, so the first word must start where
  // that silence ends.
  struct {
    base::Duration total, lead;
  } cases[] = {{1001ms, 0ms}, {1701ms, 700ms}, {3s + 7ms, 0ms}, {2s + 999ms, 1s + 3ms}};
  for (const auto& c : cases) {
    std::vector<Span> silences;
    if (c.lead > 0ms) silences.push_back({0ns, c.lead});
    auto est = EstimateWords("Testing the final word", c.total, silences);
    ASSERT_EQ(est.Words.size(), 4u);
    EXPECT_EQ(est.Words.front().Start, c.lead) << c.total.count();
    EXPECT_EQ(est.Words.back().End, c.total) << c.total.count();
  }
  // Every whole-millisecond length up to 3 s, from the clip's start and
  // after a leading silence.
  for (int ms = 100; ms <= 3000; ++ms) {
    const base::Duration total = std::chrono::milliseconds(ms);
    ASSERT_EQ(EstimateWords("Hello", total, {}).Words.back().End, total) << ms;
    // After the silence the words share total - 37 ms, a length that divides less evenly, and the
    // end must still be exact to the nanosecond.
    ASSERT_EQ(EstimateWords("Hello there", total, {{0ns, 37ms}}).Words.back().End, total) << ms;
  }
}

TEST(EstimateTest, PinsPausesToSilences) {
  // Both words weigh 4.2 and the pause 5.0, so the pause is expected at 600 ms. The silence's
  // middle, 550 ms, lies well within the 700 ms window, and the words close up to its two edges.
  auto est = EstimateWords("One. Two.", 1200ms, {{400ms, 700ms}});
  ASSERT_EQ(est.Words.size(), 2u);
  EXPECT_EQ(est.Words[0].Start, 0ns);
  EXPECT_EQ(est.Words[0].End, 400ms);
  EXPECT_EQ(est.Words[1].Start, 700ms);
  EXPECT_EQ(est.Words[1].End, 1200ms);
  EXPECT_EQ(est.Anchored, 1);
  EXPECT_EQ(est.Candidates, 1);

  // Too short to be a pause; then leading and trailing silences.
  auto shortGap = EstimateWords("One. Two.", 1200ms, {{500ms, 600ms}});
  // 100 ms is below the 120 ms an inner silence needs.
  EXPECT_EQ(shortGap.Anchored, 0);
  // The second silence ends 20 ms before the clip does, within the 60 ms that make it a trailing
  // one, so the speech ends at 1000 ms.
  auto edges = EstimateWords("One. Two.", 1200ms, {{0ns, 50ms}, {1000ms, 1180ms}});
  EXPECT_EQ(edges.Words.front().Start, 50ms);
  EXPECT_EQ(edges.Words.back().End, 1000ms);
  // A silence with no known end is treated as trailing, whatever the clip's length.
  auto open = EstimateWords("One. Two.", 1200ms, {{1000ms, kOpen}});
  EXPECT_EQ(open.Words.back().End, 1000ms);
  // A leading silence that ends after the trailing one starts: neither counts.
  auto crossed = EstimateWords("One. Two.", 1200ms, {{0ns, 1100ms}, {900ms, 1200ms}});
  EXPECT_EQ(crossed.Words.front().Start, 0ns);
  EXPECT_EQ(crossed.Words.back().End, 1200ms);
  // Reversed or empty spans are dropped.
  EXPECT_EQ(EstimateWords("One. Two.", 1200ms, {{700ms, 400ms}}).Anchored, 0);
}

TEST(EstimateTest, ChoosesTheNearestSilenceForEachPause) {
  // Three sentences of equal weight over 3 s: pauses expected at 0.90 s
  // and 2.10 s, each with a window of 750 ms. The silence around 1.6 s is
  // within the first pause's window but nearer the second, which takes it.
  auto est = EstimateWords("Aaaa. Bbbb. Cccc.", 3s, {{1500ms, 1700ms}});
  ASSERT_EQ(est.Words.size(), 3u);
  EXPECT_EQ(est.Candidates, 2);
  EXPECT_EQ(est.Anchored, 1);
  // The first two sentences share the 1.5 s before the silence: the first ends at 5.2 / 15.4 of
  // it, where 15.4 is two sentences of 5.2 and the pause of 5.0 between them.
  EXPECT_EQ(est.Words[0].End, 506'493'506ns);
  EXPECT_EQ(est.Words[1].End, 1500ms);
  EXPECT_EQ(est.Words[2].Start, 1700ms);
  EXPECT_EQ(est.Words[2].End, 3s);

  // Two silences as far from the expected time: the earlier one is taken.
  // "One. Two." over 1.2 s expects its pause at 0.6 s.
  auto tie = EstimateWords("One. Two.", 1200ms, {{300ms, 500ms}, {700ms, 900ms}});
  // The middles lie at 400 and 800 ms, each 200 ms from the expected time.
  EXPECT_EQ(tie.Anchored, 1);
  EXPECT_EQ(tie.Words[0].End, 300ms);
  EXPECT_EQ(tie.Words[1].Start, 500ms);
}

TEST(AlignWordsTest, CharactersBecomeWords) {
  // The blank's own times, 0.2 to 0.3 s, belong to neither word and remain as a gap.
  auto words = AlignWords({"H", "i", " ", "t", "o"}, {0, 0.1, 0.2, 0.3, 0.4}, {0.1, 0.2, 0.3, 0.4, 0.5});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].Text, "Hi");
  EXPECT_EQ(words[0].Start, 0ns);
  EXPECT_EQ(words[0].End, 200ms);
  EXPECT_EQ(words[1].Text, "to");
  EXPECT_EQ(words[1].Start, 300ms);
  EXPECT_EQ(words[1].End, 500ms);

  // Leading, doubled and trailing blanks must not produce empty words.
  EXPECT_EQ(texts(AlignWords({" ", "a", "\n", " ", "b", " "}, {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6})),
            (std::vector<std::string>{"a", "b"}));
  // Two characters but only one end time: the lists do not match, so nothing is returned instead
  // of a partial result.
  EXPECT_TRUE(AlignWords({"a", "b"}, {0, 1}, {1}).empty());
  EXPECT_TRUE(AlignWords({}, {}, {}).empty());
}

TEST(AlignmentsTest, KeepsTheNewest48Clips) {
  alignments store;
  // Spreads the number over two bytes so that every clip has different audio and therefore a
  // different digest.
  const auto clip = [](int i) { return Bytes{'c', static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}; };
  const std::vector<Word> words{{"Hi", 0ns, 1ms}};
  // 49 clips are one more than the store keeps, so clip 0 has to go. The blanks around the text
  // are trimmed both here and on lookup.
  for (int i = 0; i < 49; ++i) store.put(" text ", clip(i), words);
  EXPECT_FALSE(store.get("text", clip(0)));
  ASSERT_TRUE(store.get("text", clip(1)));
  EXPECT_EQ(store.get("  text\n", clip(48))->front().Text, "Hi");
  // The audio is known, but it was stored for another text, which must count as a miss.
  EXPECT_FALSE(store.get("other text", clip(48)));
  EXPECT_FALSE(store.get("text", Bytes{'x'}));

  // Storing a clip again replaces its words without renewing its place.
  store.put("again", clip(1), {{"Again", 0ns, 2ms}});
  EXPECT_EQ(store.get("again", clip(1))->front().Text, "Again");
  // Clip 49 pushes out the oldest entry, which is still clip 1: storing it again above changed its
  // words but not its age.
  store.put("text", clip(49), words);
  EXPECT_FALSE(store.get("again", clip(1)));
}

TEST(SilencesTest, ReadsTheDetectorsReport) {
  const std::string report =
      "[silencedetect @ 0x1] silence_start: -0.02\r\n"
      "[silencedetect @ 0x1] silence_end: 0.25 | silence_duration: 0.27\n"
      "[silencedetect @ 0x1] silence_end: 0.5 | silence_duration: 0.1\n"  // no start before it
      "size=N/A time=00:00:01.20\n"
      "[silencedetect @ 0x1] silence_start: 1.1.1\n"                          // does not read
      "[silencedetect @ 0x1] silence_start: 0.9\n"
      "[silencedetect @ 0x1] silence_end: 1.05\n"
      "[silencedetect @ 0x1] silence_start: 1.5";
  // The first start is raised from -0.02 to 0, the end without a start is ignored, the start
  // "1.1.1" is passed over in favour of 0.9, and the last start stays open.
  EXPECT_EQ(parseSilences(report),
            (std::vector<Span>{{0ns, 250ms}, {900ms, 1050ms}, {1500ms, kOpen}}));
  EXPECT_TRUE(parseSilences("").empty());
  // A line longer than 64 KiB ends the report.
  EXPECT_EQ(parseSilences("silence_start: 1\nsilence_end: 2\n" + std::string(70000, 'x') + "\nsilence_start: 3\n"
                          "silence_end: 4\n"),
            (std::vector<Span>{{1s, 2s}}));
}

// Knows the words of one clip.
class AligningEngine : public Engine, public Aligner {
 public:
  std::string Name() const override { return "aligning"; }
  base::Status Speak(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<std::vector<std::string>> Voices(const base::Context&) override { return std::vector<std::string>{}; }
  std::optional<std::vector<Word>> Alignment(const std::string& text, const Bytes& audio) override {
    // Kept so the test can see that the engine is asked with the trimmed text.
    asked = text;
    if (audio != known) return std::nullopt;
    return std::vector<Word>{{"Hi", 0ns, 1ms}, {"there", 2ms, 3ms}};
  }
  Bytes known;
  std::string asked;
};

TEST(TimerTest, UsesTheEnginesAlignmentElseTheEstimate) {
  // 57600 bytes are 28800 samples of 16 bits, which last 1.2 s at 24000 Hz.
  const Bytes wav = pcmToWAV(Bytes(57600), 24000);  // 1.2 s
  auto engine = std::make_shared<AligningEngine>();
  engine->known = wav;
  int runs = 0;
  Timer timer;
  timer.Silences = [&](const base::Context&, const Bytes&) -> base::Result<std::vector<Span>> {
    ++runs;
    return std::vector<Span>{{400ms, 700ms}};
  };

  auto aligned = timer.Timings(bg(), engine, "  Hi there \n", wav, "audio/wav");
  EXPECT_EQ(aligned.Source, "engine");
  EXPECT_EQ(aligned.Detail, "2 words from aligning");
  EXPECT_EQ(engine->asked, "Hi there");
  // An engine that knows the clip makes the silence detector unnecessary, so it must not have run.
  EXPECT_EQ(runs, 0);

  engine->known.clear();  // re-encoded audio: the engine no longer knows it
  auto estimated = timer.Timings(bg(), engine, "One. Two.", wav, "audio/wav");
  EXPECT_EQ(estimated.Source, "estimated");
  EXPECT_EQ(estimated.Detail, "2 words over 1.2s, 1 of 1 pauses anchored");
  EXPECT_EQ(runs, 1);

  auto none = timer.Timings(bg(), nullptr, " ", wav, "audio/wav");
  EXPECT_TRUE(none.Words.empty());
  EXPECT_EQ(none.Source, "");
  EXPECT_EQ(none.Detail, "no text or no audio");
  // Ten bytes that are no audio: without a length there is nothing to spread the words over, so no
  // estimate is tried.
  auto unreadable = timer.Timings(bg(), nullptr, "Hi", Bytes(10, 'x'), "audio/mpeg");
  EXPECT_TRUE(unreadable.Words.empty());
  EXPECT_EQ(unreadable.Detail, "could not read the length of 10 bytes of audio/mpeg");

  // Blocks until its context ends, so it returns only because Timer puts a limit on it.
  timer.Silences = [](const base::Context& ctx, const Bytes&) -> base::Result<std::vector<Span>> {
    ctx.Wait();
    return base::Fail(base::Errorf("ffmpeg: %w", *ctx.Err()));
  };
  timer.Timeout = 50ms;
  auto slow = timer.Timings(bg(), nullptr, "One. Two.", wav, "audio/wav");
  EXPECT_EQ(slow.Source, "estimated");
  // The timeout shows in the detail, yet the words are still made: one pause could have been
  // pinned and none was.
  EXPECT_EQ(slow.Detail, "no pauses (ffmpeg: context deadline exceeded), 2 words over 1.2s, 0 of 1 pauses anchored");
}

TEST(FFmpegSilencesTest, RunsTheDetectorOnTheClip) {
  FakePrograms fakes({"ffmpeg"});
  fakes.Set("FAKE_STDIN", fakes.File("stdin"));
  // The fake program prints this report on standard error, the stream the detector is read from.
  fakes.Set("FAKE_STDERR", "[silencedetect @ 0x5] silence_start: 0.4\n[silencedetect @ 0x5] silence_end: 0.7");
  const auto detect = FFmpegSilences(fakes.File("ffmpeg"));
  auto spans = detect(bg(), Bytes{'R', 'I', 'F', 'F'});
  ASSERT_TRUE(spans) << spans.error().Message();
  EXPECT_EQ(*spans, (std::vector<Span>{{400ms, 700ms}}));
  ASSERT_EQ(fakes.Runs().size(), 1u);
  EXPECT_EQ(fakes.Runs()[0], (std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostats", "-i", "pipe:0", "-af",
                                                        "silencedetect=noise=-40dB:d=0.1", "-f", "null", "-"}));
  // Shows that the clip reaches the program through its standard input, byte for byte.
  EXPECT_EQ(base::ReadFile(fakes.File("stdin")).value_or(""), "RIFF");

  fakes.Set("FAKE_STDERR", "pipe:0: Invalid data found when processing input\nmore");
  fakes.Set("FAKE_EXIT", "1");
  auto failed = detect(bg(), Bytes{'x'});
  ASSERT_FALSE(failed);
  // Only the first line of the error output goes into the message; "more" is left out.
  EXPECT_EQ(failed.error().Message(), "ffmpeg: exit status 1: pipe:0: Invalid data found when processing input");

  fakes.Set("FAKE_EXIT", "0");
  fakes.Set("FAKE_SLEEP", "5");
  // The fake sleeps far longer than the 100 ms allowed, so the run can end in time only if the
  // context stops it.
  const base::Context limited = bg().WithTimeout(100ms);
  auto slow = detect(limited, Bytes{'x'});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "ffmpeg: context deadline exceeded");
}

// A tone, a silence and a tone again, as 16-bit mono WAV at 24000 Hz.
Bytes toneSilenceTone() {
  Bytes samples;
  const auto add = [&](double seconds, bool loud) {
    for (int i = 0; i < static_cast<int>(seconds * 24000); ++i) {
      // The sign flips every 27 samples, which makes a square wave of about 444 Hz, far louder
      // than the detector's threshold of -40 dB.
      const auto v = static_cast<std::int16_t>(loud ? ((i / 27) % 2 == 0 ? 8000 : -8000) : 0);
      // WAV stores its samples with the low byte first.
      samples.push_back(static_cast<std::uint8_t>(v & 0xFF));
      samples.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
  };
  add(0.4, true);
  // 0.3 s is long enough both for the detector's minimum of 0.1 s and for the 120 ms an inner
  // pause needs.
  add(0.3, false);
  add(0.5, true);
  return pcmToWAV(samples, 24000);
}

TEST(FFmpegSilencesTest, TheRealDetectorFindsThePause) {
  const FFmpegFound ffmpeg = FindFFmpeg("");
  if (ffmpeg.Path.empty()) GTEST_SKIP() << ffmpeg.Reason;
  Timer timer;
  timer.Silences = FFmpegSilences(ffmpeg.Path);
  timer.Timeout = std::chrono::seconds(30);  // what is found, not how fast: a busy machine starts ffmpeg slowly
  auto got = timer.Timings(bg(), nullptr, "One. Two.", toneSilenceTone(), "audio/wav");
  EXPECT_EQ(got.Detail, "2 words over 1.2s, 1 of 1 pauses anchored");
  ASSERT_EQ(got.Words.size(), 2u);
  // The detector places the edges of a silence only roughly, so 20 ms either way are accepted.
  EXPECT_NEAR(std::chrono::duration<double>(got.Words[0].End).count(), 0.4, 0.02);
  EXPECT_NEAR(std::chrono::duration<double>(got.Words[1].Start).count(), 0.7, 0.02);
}

}  // namespace
}  // namespace pellora::voice
