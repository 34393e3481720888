// The persona's identity, speech health and the choice of engine, as far as
// the daemon core needs them.
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/report.h"
#include "voice/timings.h"

namespace pellora::daemon {

namespace {

// Serves two separate needs: the identity and caption timings that Daemon sends out, and the
// locked voice table of speechVoices. pelloraIdentity joins the fixed name and colour below with
// the voice that the table holds at that moment. wordTimings passes finished audio through the
// timer, and an empty result means there are no captions.
constexpr std::string_view kPelloraName = "Pellora";
constexpr std::string_view kPelloraColour = "#ffffff";

}  // namespace

protocol::Identity Daemon::pelloraIdentity() {
  protocol::Identity id;
  id.name = kPelloraName;
  {
    id.voice = voices->persona();
  }
  id.colour = kPelloraColour;
  return id;
}

std::vector<protocol::WordTiming> Daemon::wordTimings(const std::string& label, const std::string& text,
                                                      const std::vector<std::uint8_t>& audio,
                                                      const std::string& format) {
  if (audio.empty() || !timer) return {};
  const base::SteadyTime start = base::SteadyNow();
  // The queue may be absent; the timer is then given a null engine instead of the call being
  // refused.
  std::shared_ptr<voice::Engine> engine = queue ? queue->EngineRef() : nullptr;
  // Never cancelled: the silence run is bounded by the timer itself.
  voice::TimedWords timed = timer->Timings(base::Context::Background(), engine, text, audio, format);
  if (timed.Words.empty()) {
    logf("captions: no word timings for %s: %s", label, timed.Detail);
    return {};
  }
  logf("captions: %s word timings for %s, %s, in %s", timed.Source, label, timed.Detail,
       voice::roundToMillisecond(base::SteadyNow() - start));
  std::vector<protocol::WordTiming> words;
  words.reserve(timed.Words.size());
  for (const voice::Word& w : timed.Words) {
    // Integer division drops the remainder, so a count of 1'999'999 becomes 1.
    words.push_back(protocol::WordTiming{w.Text, static_cast<int>(w.Start.count() / 1'000'000),
                                         static_cast<int>(w.End.count() / 1'000'000)});
  }
  return words;
}

std::vector<std::string> speechVoices::pool() {
  std::lock_guard lock(mu);
  return voices;
}

std::string speechVoices::first() {
  std::lock_guard lock(mu);
  return voices.empty() ? std::string() : voices.front();
}

std::string speechVoices::persona() {
  std::lock_guard lock(mu);
  return pelloraVoice;
}

void speechVoices::set(std::vector<std::string> pool, std::string persona) {
  std::lock_guard lock(mu);
  voices = std::move(pool);
  pelloraVoice = std::move(persona);
}

void speechVoices::clearPool() {
  std::lock_guard lock(mu);
  voices.clear();
}

bool speechVoices::firstWarning(const std::string& key) {
  std::lock_guard lock(mu);
  return warned.insert(key).second;
}

// Check and claim happen under one lock, so two callers cannot both be told to warm for the same
// interval. With an interval of 5 minutes and a last warm-up at 10:00, 10:04 gives nullopt and
// 10:05 is due. An empty string still means due, only with no voice listed; nullopt alone means
// not due.
std::optional<std::string> speechVoices::warmDue(base::Duration interval) {
  std::lock_guard lock(mu);
  base::Time now = base::Time::Now();
  if (!lastWarm.IsZero() && now.Sub(lastWarm) < interval) return std::nullopt;
  lastWarm = now;
  return voices.empty() ? std::string() : voices.front();
}

}  // namespace pellora::daemon
