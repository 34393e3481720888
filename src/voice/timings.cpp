/*
 * Gives each word of a clip a start and an end time. Timings asks the engine for its alignment
 * first; without one it reads the clip's length, runs the silence detector if one is set, and
 * passes both to EstimateWords. There the text is split into weighted words, and each punctuation
 * pause that matches a silence closes one stretch and opens the next, so an error in one stretch
 * does not carry into those after it. AlignWords and the alignments store serve engines that
 * report character times. Only the store changes after it is made, under its own lock.
 */
#include "voice/timings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "voice/audio_length.h"
#include "voice/mp3_compressor.h"
#include "voice/report.h"

namespace pellora::voice {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultSilenceTimeout = 2s;
constexpr base::Duration kEdge = 60ms;           // a silence this near an end belongs to it
constexpr base::Duration kShortestPause = 120ms;  // inner silences shorter than this are ignored
// The least distance allowed between a pause's expected time and the middle of a silence, for
// clause pauses; sentence pauses use the wider value below. Both grow with the time that is left.
constexpr base::Duration kWindow = 400ms;
constexpr base::Duration kSentenceWindow = 700ms;
constexpr double kSentencePause = 5.0;
constexpr double kClausePause = 2.5;
constexpr std::size_t kKeptClips = 48;
constexpr std::size_t kLongestReportLine = 64 * 1024;

constexpr std::string_view kSilenceArgs[] = {"-hide_banner", "-nostats", "-i", "pipe:0", "-af",
                                            "silencedetect=noise=-40dB:d=0.1", "-f", "null", "-"};

bool oneOf(char32_t r, std::u32string_view set) { return set.find(r) != std::u32string_view::npos; }

// Nanoseconds of floating point as a time, truncated toward zero. Taken as
// they are: going through seconds and back loses the last nanosecond of
// many whole lengths (1.001e9 / 1e9 * 1e9 is just below 1.001e9).
base::Duration truncated(double ns) {
  // NaN and values out of range are dealt with before the cast, since converting them to an
  // integer is undefined behaviour.
  if (std::isnan(ns)) return base::Duration::zero();
  constexpr double kLimit = 9223372036854774784.0;  // the largest double below 2^63
  if (ns >= kLimit) return base::Duration::max();
  if (ns <= -kLimit) return base::Duration::min();
  return base::Duration(static_cast<std::int64_t>(ns));
}

// The words of one text with their weights, and the weight of stretches.
struct weighed {
  std::vector<std::string> words;
  std::vector<double> say;
  std::vector<double> pause;

  // The three lists grow together, so one index means the same word in each. The weights are taken
  // before the text is moved out of the token.
  explicit weighed(std::string_view text) {
    for (token& t : tokenize(text)) {
      say.push_back(sayWeight(t.text));
      pause.push_back(pauseWeight(t.text, t.lineBreak));
      words.push_back(std::move(t.text));
    }
    // Nothing is spoken after the last word, so its punctuation must neither take up time nor
    // count as a pause to pin.
    if (!pause.empty()) pause.back() = 0;
  }
  std::size_t size() const { return words.size(); }
  // Words a..b said, with the pauses between them but not the one after b.
  double weight(std::size_t a, std::size_t b) const {
    double w = 0;
    for (std::size_t j = a; j <= b; ++j) w += say[j] + (j < b ? pause[j] : 0);
    return w;
  }
};

// Lays words a..b out over [s, e]: each lasts by its say weight and is
// followed by a gap by its pause weight; b ends exactly at e.
void layOut(const weighed& w, std::size_t a, std::size_t b, base::Duration s, base::Duration e,
            std::vector<Word>& out) {
  // Greater than zero whenever a <= b, as every word weighs at least 1.2, so the divisions below
  // are defined.
  const double total = w.weight(a, b);
  const double length = static_cast<double>((e - s).count());
  double running = 0;
  for (std::size_t j = a; j <= b; ++j) {
    // Computed from the running weight and not from the previous word's rounded end, so the
    // truncation errors do not add up over a long stretch.
    const base::Duration start = s + truncated(running / total * length);
    const base::Duration end = j == b ? e : s + truncated((running + w.say[j]) / total * length);
    out.push_back(Word{w.words[j], start, end});
    running += w.say[j] + w.pause[j];
  }
}

base::Duration distance(base::Duration a, base::Duration b) { return a > b ? a - b : b - a; }

std::optional<double> readNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: for "1.1.1" the parser stops after "1.1", and the value is
  // rejected instead of being read as 1.1.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number of the first "<label>: <number>" in `line`, as the pattern
// "<label>: (-?[0-9.]+)" finds it; nullopt when there is none, and an empty
// optional inside when its text does not read as a number.
std::optional<std::optional<double>> labelled(std::string_view line, std::string_view label) {
  // A label with no number behind it does not end the search; a later one on the same line may
  // still match.
  for (std::size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
    std::size_t i = at + label.size();
    const std::size_t start = i;
    if (i < line.size() && line[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
    if (i > digits) return readNumber(line.substr(start, i - start));
  }
  return std::nullopt;
}

}  // namespace

std::vector<token> tokenize(std::string_view text) {
  std::vector<token> tokens;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (base::IsSpace(r.rune)) {
      // Marks the word before the blank, even when other blanks surround the line feed. Line feeds
      // before the first word have no word to mark and are ignored.
      if (r.rune == '\n' && !tokens.empty()) tokens.back().lineBreak = true;
      inWord = false;
    } else {
      if (!inWord) tokens.push_back(token{});
      tokens.back().text.append(text.substr(i, r.size));
      inWord = true;
    }
    i += r.size;
  }
  return tokens;
}

double sayWeight(std::string_view word) {
  // Every word starts at 1.2, so even one made of punctuation alone gets some time. "50%" comes to
  // 1.2 + 2 * 2.2 + 3.0 = 8.6; characters in none of the groups add nothing.
  double weight = 1.2;
  for (std::size_t i = 0; i < word.size();) {
    const base::DecodedRune r = base::DecodeRune(word.substr(i));
    if (base::IsLetter(r.rune)) {
      weight += 1.0;
    } else if (base::IsDigit(r.rune)) {
      weight += 2.2;
    } else if (oneOf(r.rune, U"&%$@#/+=*~^")) {
      weight += 3.0;
    }
    i += r.size;
  }
  return weight;
}

double pauseWeight(std::string_view word, bool lineBreak) {
  // Closing quotes and brackets hide the mark that matters: from done.") the bracket and the quote
  // are taken off, and the full stop then decides.
  while (!word.empty()) {
    const base::DecodedRune last = base::DecodeLastRune(word);
    if (!oneOf(last.rune, U"\"')]}\u201D\u2019")) break;
    word.remove_suffix(last.size);
  }
  const char32_t last = word.empty() ? 0 : base::DecodeLastRune(word).rune;
  if (last != 0 && oneOf(last, U".!?\u2026")) return kSentencePause;
  // Tested before the clause marks, so "list:" at the end of a line gets the sentence pause of 5.0
  // and not 2.5.
  if (lineBreak) return kSentencePause;
  if (last != 0 && oneOf(last, U",;:\u2014\u2013")) return kClausePause;
  // A hyphen standing alone is a word in itself and calls for no pause; only one that ends a
  // longer word does.
  if (last == '-' && word.size() > 1) return kClausePause;
  return 0;
}

Estimate EstimateWords(std::string_view text, base::Duration total, const std::vector<Span>& silences) {
  Estimate result;
  const weighed w(text);
  const std::size_t n = w.size();
  if (n == 0 || total <= base::Duration::zero()) return result;

  base::Duration lead{0};
  base::Duration tail = total;
  std::vector<Span> inner;
  for (const Span& s : silences) {
    if (s.Start >= s.End) continue;
    // Sorts the silences into leading, trailing and inner ones. With a clip of 1.2 s, {0, 50 ms}
    // moves the start of speech to 50 ms, and {1000 ms, 1180 ms} ends past 1140 ms and so moves
    // the end of speech to 1000 ms. A silence open to Duration::max() counts as trailing in the
    // same way.
    if (s.Start <= kEdge && s.End < total) {
      lead = std::max(lead, s.End);
    } else if (s.End >= total - kEdge) {
      tail = std::min(tail, s.Start);
    } else if (s.End - s.Start >= kShortestPause) {
      inner.push_back(s);
    }
  }
  // Leading and trailing silences that meet or cross leave no room for speech, so both are dropped
  // and the words spread over the whole clip. This also covers a silence from 0 to the clip's end,
  // which sets the tail to 0.
  if (lead >= tail) {
    lead = base::Duration::zero();
    tail = total;
  }

  std::vector<std::size_t> candidates;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    if (w.pause[j] > 0) candidates.push_back(j);
  }
  result.Candidates = static_cast<int>(candidates.size());

  // The open stretch begins at word `from` and time `segment`; silences before index `usable` are
  // used up or passed. The three move together, and only when a pause is pinned, which keeps words
  // and times in order.
  std::size_t from = 0;
  base::Duration segment = lead;
  std::size_t usable = 0;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::size_t p = candidates[c];
    const double remaining = w.weight(from, n - 1);
    const double span = static_cast<double>((tail - segment).count());
    // Where the middle of the pause after word q should fall if the rest of the text were spread
    // evenly by weight over the time left. For "One. Two." over 1.2 s that is (4.2 + 2.5) / 13.4
    // of the clip, or 0.6 s.
    const auto expected = [&](std::size_t q) {
      return segment + truncated((w.weight(from, q) + 0.5 * w.pause[q]) / remaining * span);
    };
    const base::Duration at = expected(p);
    // The window is a share of the time left but not less than its fixed minimum: with 3 s left a
    // sentence pause may be 750 ms off, with 1.2 s left 700 ms.
    const base::Duration window = w.pause[p] >= kSentencePause
                                      ? truncated(std::max<double>(kSentenceWindow.count(), 0.25 * span))
                                      : truncated(std::max<double>(kWindow.count(), 0.12 * span));

    std::optional<std::size_t> chosen;
    base::Duration best{0};
    for (std::size_t i = usable; i < inner.size(); ++i) {
      if (inner[i].Start < segment) continue;
      const base::Duration mid = inner[i].Start + (inner[i].End - inner[i].Start) / 2;
      const base::Duration d = distance(mid, at);
      if (d <= window) {
        // Strictly nearer, so of two silences equally far away the earlier one stays chosen.
        if (!chosen || d < best) {
          chosen = i;
          best = d;
        }
      } else if (mid > at) {
        // Relies on the silences being in time order: once one lies too late, those after it lie
        // later still.
        break;
      }
    }
    // A pause without a silence closes nothing. Its words stay in the open stretch and are laid
    // out with the next pinned pause or at the end, with the gap taken from the weights alone.
    if (!chosen) continue;
    const Span& silence = inner[*chosen];
    if (c + 1 < candidates.size()) {
      const base::Duration mid = silence.Start + (silence.End - silence.Start) / 2;
      // Leaves the silence to the next pause when that one expects it nearer. `usable` has not
      // moved, so the next round can still take it.
      if (distance(mid, expected(candidates[c + 1])) < distance(mid, at)) continue;
    }
    // The words up to the pause end where the silence starts, and the next stretch begins where it
    // ends, so no word covers the silence.
    layOut(w, from, p, segment, silence.Start, result.Words);
    segment = silence.End;
    from = p + 1;
    usable = *chosen + 1;
    ++result.Anchored;
  }
  // An inner silence may end at or after the tail; the last stretch then still gets 1 ms, so that
  // its end stays after its start.
  if (from < n) layOut(w, from, n - 1, segment, std::max(tail, segment + 1ms), result.Words);
  return result;
}

std::vector<Word> AlignWords(const std::vector<std::string>& characters, const std::vector<double>& starts,
                             const std::vector<double>& ends) {
  std::vector<Word> words;
  if (characters.empty() || characters.size() != starts.size() || characters.size() != ends.size()) return words;
  std::optional<std::size_t> first;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (base::TrimSpace(characters[i]).empty()) {
      // `first` is set only by an earlier character, so i is at least 1 here and ends[i - 1]
      // belongs to the word's last character.
      if (first && !current.empty()) words.push_back(Word{current, fromSeconds(starts[*first]), fromSeconds(ends[i - 1])});
      first.reset();
      current.clear();
      continue;
    }
    if (!first) first = i;
    current += characters[i];
  }
  // A text that does not end in a blank leaves its last word open after the loop.
  if (first && !current.empty()) words.push_back(Word{current, fromSeconds(starts[*first]), fromSeconds(ends.back())});
  return words;
}

std::vector<Span> parseSilences(std::string_view report) {
  std::vector<Span> spans;
  std::optional<base::Duration> pending;
  while (!report.empty()) {
    const std::size_t newline = report.find('\n');
    std::string_view line = report.substr(0, newline);
    report = newline == std::string_view::npos ? std::string_view() : report.substr(newline + 1);
    if (line.size() > kLongestReportLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (auto start = labelled(line, "silence_start: "); start && *start) {
      // The detector can report a start slightly below zero, such as -0.02, which is raised to 0.
      // A start that does not read as a number leaves the pending one as it was.
      pending = std::max(base::Duration::zero(), fromSeconds(**start));
    }
    // An end counts only after a start. One whose number does not read makes no span but still
    // uses up the start, so it cannot pair with a later end.
    if (auto end = labelled(line, "silence_end: "); end && pending) {
      if (*end) spans.push_back(Span{*pending, fromSeconds(**end)});
      pending.reset();
    }
  }
  if (pending) spans.push_back(Span{*pending, base::Duration::max()});
  return spans;
}

SilenceFunc FFmpegSilences(const std::string& ffmpeg) {
  // The path is captured by value, since the returned function may outlive the caller's string.
  return [ffmpeg](const base::Context& ctx, const Bytes& audio) -> base::Result<std::vector<Span>> {
    auto run = runFFmpeg(ctx, ffmpeg, kSilenceArgs, audio, false);
    if (!run) return base::Fail(run.error());
    // The detector writes its findings to standard error, as ffmpeg does with its log; the null
    // output produces no audio.
    return parseSilences(run->stderr_text);
  };
}

TimedWords Timer::Timings(const base::Context& ctx, const std::shared_ptr<Engine>& engine, const std::string& text,
                          const Bytes& audio, const std::string& format) const {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty() || audio.empty()) return {{}, "", "no text or no audio"};
  if (auto aligner = As<Aligner>(engine)) {
    if (auto words = aligner->Alignment(trimmed, audio); words && !words->empty()) {
      // Counted before the words are moved into the result, because the list is empty or
      // unspecified afterwards.
      const std::size_t count = words->size();
      return {std::move(*words), "engine", base::Sprintf("%d words from %s", count, engine->Name())};
    }
  }
  const auto length = AudioDuration(audio, format);
  if (!length || *length <= base::Duration::zero()) {
    return {{}, "", base::Sprintf("could not read the length of %d bytes of %s", audio.size(), format)};
  }
  std::vector<Span> silences;
  std::string note;
  if (Silences) {
    const base::Context limited = ctx.WithTimeout(Timeout > base::Duration::zero() ? Timeout : kDefaultSilenceTimeout);
    auto found = Silences(limited, audio);
    limited.Cancel();
    if (found) {
      silences = std::move(*found);
    } else {
      // A detector that fails or runs out of time costs only the pinning: the reason goes in front
      // of the detail, and the estimate goes on without silences.
      note = base::Sprintf("no pauses (%v), ", found.error());
    }
  }
  Estimate estimate = EstimateWords(trimmed, *length, silences);
  const std::size_t count = estimate.Words.size();
  return {std::move(estimate.Words), "estimated",
          note + base::Sprintf("%d words over %s, %d of %d pauses anchored", count, roundDuration(*length, 10ms),
                               estimate.Anchored, estimate.Candidates)};
}

void alignments::put(std::string_view text, const Bytes& audio, std::vector<Word> words) {
  std::string key = base::Sha256(std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  std::lock_guard lock(mu);
  // Only a digest that is new joins `order`, so each stored clip appears there exactly once and
  // the loop below removes both records of the oldest clip together.
  auto [it, added] = entries.try_emplace(key);
  if (added) order.push_back(key);
  it->second = alignment{base::TrimSpace(text), std::move(words)};
  while (order.size() > kKeptClips) {
    entries.erase(order.front());
    order.pop_front();
  }
}

std::optional<std::vector<Word>> alignments::get(std::string_view text, const Bytes& audio) const {
  const std::string key = base::Sha256(std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  std::lock_guard lock(mu);
  const auto it = entries.find(key);
  // The same audio asked for with another text counts as unknown, so a caption does not show words
  // that differ from its text.
  if (it == entries.end() || it->second.text != base::TrimSpace(text)) return std::nullopt;
  return it->second.words;
}

}  // namespace pellora::voice
