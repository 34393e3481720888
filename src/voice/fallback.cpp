/*
 * Makes speech with the primary engine and, when that fails or takes too long, with the secondary.
 * Synthesize runs the primary in a task of its own and waits on a one-place channel until the
 * budget ends; on failure it records the reason through note, gets a voice from speakerFor and
 * calls the secondary on the caller's context, as the budgeted one is cancelled by then.
 * speakerFor uses the pool that Voices fills, and lists the voices itself when the pool is empty.
 * The pool and the health record share one mutex.
 */
#include "voice/fallback.h"

#include <algorithm>
#include <cstdint>

#include "base/chan.h"
#include "base/format.h"
#include "base/taskgroup.h"
#include "voice/report.h"
#include "voice/workersai.h"

namespace pellora::voice {
namespace {

constexpr base::Duration kDefaultBudget = std::chrono::seconds(45);
constexpr base::Duration kPoolListingLimit = std::chrono::seconds(2);
constexpr std::size_t kHealthTextBytes = 200;
constexpr std::size_t kLogReasonBytes = 160;

// The primary's outcome, carried from its task.
struct result {
  Bytes audio;
  std::string contentType;
  std::optional<base::Error> err;
};

// 32-bit FNV-1a of the bytes of `s`.
std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (const char c : s) {
    // The cast keeps bytes above 127 from being sign-extended into the high bits, and the product
    // below wraps modulo 2^32 as the hash requires. An empty string skips the loop and gives the
    // start value.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string Fallback::Name() const { return Primary->Name(); }

base::Result<Clip> Fallback::Synthesize(const base::Context& ctx, const std::string& text,
                                        const std::string& voice) {
  const auto primary = As<Synthesizer>(Primary);
  if (!primary) return base::Fail(base::Errorf("%s cannot synthesize", Name()));

  const base::Duration budget = Budget > base::Duration::zero() ? Budget : kDefaultBudget;
  const base::Context budgeted = ctx.WithTimeout(budget);
  // Room for one, so the primary's task never blocks, even when nobody waits
  // for it any more; a late result is dropped with the channel.
  const base::Chan<result> results(1);
  // Everything is captured by value, without this: the task may outlive the call, and its shared
  // pointer keeps the engine alive.
  const auto started = base::Go([primary, budgeted, results, text, voice] {
    auto made = primary->Synthesize(budgeted, text, voice);
    result r;
    if (made) {
      r.audio = std::move(made->Audio);
      r.contentType = std::move(made->Type);
    } else {
      r.err = made.error();
    }
    results.TrySend(std::move(r));
  });

  base::Error failure("");
  if (!started) {
    failure = started.error();
  } else if (auto got = results.Receive(budgeted); !got) {
    failure = *budgeted.Err();
  } else if (got->err) {
    failure = *got->err;
  } else if (got->audio.empty()) {
    failure = ErrNoAudio();
  } else {
    budgeted.Cancel();
    note(true, std::nullopt);
    return Clip{std::move(got->audio), std::move(got->contentType)};
  }
  // The kind covers a timeout that the primary reports itself; the second test covers a budget
  // that ran out while the primary's error says something else.
  const bool overran = failure.Is(base::ErrorKind::kDeadline) ||
                       (budgeted.Done() && budgeted.Err()->Is(base::ErrorKind::kDeadline));
  budgeted.Cancel();
  // When the caller has given up, its own error is returned before note and the secondary are
  // reached, so health stays as it was.
  if (ctx.Done()) return base::Fail(*ctx.Err());

  const std::string reason = overran ? base::Sprintf("took longer than %s", budget) : failure.Message();
  note(true, reason);
  const std::string substitute = speakerFor(voice);
  const base::SteadyTime start = base::SteadyNow();
  auto stood_in = Secondary->Synthesize(ctx, text, substitute);
  if (stood_in && stood_in->Audio.empty()) stood_in = base::Fail(ErrNoAudio());
  if (!stood_in) {
    note(false, stood_in.error().Message());
    Logf("speech: %s failed (%s) and the fallback failed too: %v", Name(), reason, stood_in.error());
    return base::Fail(base::Errorf("%s: %s; fallback: %w", Name(), reason, stood_in.error()));
  }
  note(false, std::nullopt);
  Logf("speech: %s failed (%s); spoke %q as %s through the fallback in %s", Name(),
       cutWithEllipsis(reason, kLogReasonBytes), voice, substitute, roundToMillisecond(base::SteadyNow() - start));
  return stood_in;
}

void Fallback::note(bool primary, const std::optional<std::string>& err) {
  std::lock_guard lock(mu);
  bool& failing = primary ? health.PrimaryFailing : health.SecondaryFailing;
  std::string& text = primary ? health.PrimaryErr : health.SecondaryErr;
  base::Time& since = primary ? health.PrimarySince : health.SecondarySince;
  if (!err) {
    failing = false;
    text.clear();
    since = base::Time();
    return;
  }
  // Must run before failing is set: only the first failure of a run sets the time, and later ones
  // just replace the text.
  if (!failing) since = base::Time::Now();
  text = cutWithEllipsis(*err, kHealthTextBytes);
  failing = true;
}

std::string Fallback::speakerFor(const std::string& voice) {
  std::vector<std::string> voices;
  {
    std::lock_guard lock(mu);
    voices = pool;
  }
  // Voices takes the same lock, so it is called between the two locked blocks. If the listing
  // fails or is empty, the pool stays empty and the next call tries again.
  if (voices.empty()) {
    (void)Voices(base::Context::Background().WithTimeout(kPoolListingLimit));
    std::lock_guard lock(mu);
    voices = pool;
  }
  const std::vector<std::string>& substitutes = WorkersAIVoices();
  const auto found = std::lower_bound(voices.begin(), voices.end(), voice);
  if (found != voices.end() && *found == voice) {
    // With the pool ava, bob, cat, the voice cat is at position 2 and gets substitute 2; positions
    // past the end of the substitutes wrap around.
    return substitutes[static_cast<std::size_t>(found - voices.begin()) % substitutes.size()];
  }
  return substitutes[fnv1a32(voice) % substitutes.size()];
}

base::Result<std::vector<std::string>> Fallback::Voices(const base::Context& ctx) {
  auto listed = Primary->Voices(ctx);
  if (listed && !listed->empty()) {
    // Sorted on a copy, since the caller gets the engine's own order while lower_bound in
    // speakerFor needs a sorted pool.
    std::vector<std::string> sorted = *listed;
    std::sort(sorted.begin(), sorted.end());
    std::lock_guard lock(mu);
    pool = std::move(sorted);
  }
  return listed;
}

base::Status Fallback::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  auto clip = Synthesize(ctx, text, voice);
  if (!clip) return base::Fail(clip.error());
  return PlayAudio(ctx, clip->Audio, clip->Type);
}

base::Status Fallback::PlayAudio(const base::Context& ctx, const Bytes& audio, const std::string& content_type) {
  const auto primary = As<Synthesizer>(Primary);
  if (!primary) return base::Fail(base::Errorf("%s cannot play audio", Name()));
  return primary->PlayAudio(ctx, audio, content_type);
}

std::optional<std::vector<Word>> Fallback::Alignment(const std::string& text, const Bytes& audio) {
  if (const auto primary = As<Aligner>(Primary)) {
    if (auto words = primary->Alignment(text, audio)) return words;
  }
  // Secondary is held as a Synthesizer, so As, which takes an Engine, does not fit here.
  if (const auto secondary = std::dynamic_pointer_cast<Aligner>(Secondary)) return secondary->Alignment(text, audio);
  return std::nullopt;
}

base::Status Fallback::Warm(const base::Context& ctx, const std::string& voice) {
  if (const auto primary = As<Warmer>(Primary)) return primary->Warm(ctx, voice);
  return {};
}

FallbackHealth Fallback::Health() const {
  std::lock_guard lock(mu);
  return health;
}

}  // namespace pellora::voice
