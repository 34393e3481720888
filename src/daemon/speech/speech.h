// The speech area's state and helpers: the health of speech (whether the
// engines succeed), the engine's voices with the one reserved for the
// persona and the last warm-up, the compressor of engine audio, and how
// long a line's audio plays. speechHealth and speechVoices are
// thread-safe; each keeps a leaf lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::config {
class Resolved;
}
namespace pellora::voice {
class Compressor;
class Timer;
}

namespace pellora::daemon {

// Whether anything can be heard: the failing spell of every engine (one
// failure starts it, any success ends it) and the local speech server as
// the last probe found it. Log lines are written after `mu` is released;
// `mu` is never held together with Daemon::mu.
class speechHealth {
 public:
  // True when this probe found the server answering after it was down.
  bool localProbed(bool reachable, const std::string& url, const base::LogFunc& logf);
  void succeeded(const base::LogFunc& logf);
  void failed(const std::string& what, const base::Error& err, const base::LogFunc& logf);

  struct snapshot {
    bool localKnown = false, localUp = false;
    base::Time localDownSince;
    bool failing = false;
    base::Time failingSince;
    int failures = 0;
    std::string lastErr;
    bool localDown() const { return localKnown && !localUp; }
  };
  snapshot read();

 private:
  std::mutex mu;
  bool localKnown = false;
  bool localUp = false;
  base::Time localDownSince;
  bool failing = false;
  base::Time failingSince;
  int failures = 0;
  std::string lastErr;
};

// The engine's voices: the pool that sessions get theirs from, the voice
// reserved for the persona, and when the engine was last warmed.
class speechVoices {
 public:
  // The pool; empty until the engine listed its voices.
  std::vector<std::string> pool();
  // The pool's first voice; "" when the pool is empty.
  std::string first();
  std::string persona();
  void set(std::vector<std::string> pool, std::string persona);
  // Empties the pool (the engine changed); the persona's voice stays.
  void clearPool();
  // Whether a warm-up is due: none in the last `interval`. When it is, now
  // counts as the last warm-up and the voice to warm with is returned.
  std::optional<std::string> warmDue(base::Duration interval);
  // True the first time `key` is given in this process: the warning about a
  // configured voice that is the persona's own is logged once per key.
  bool firstWarning(const std::string& key);

 private:
  std::mutex mu;
  std::set<std::string> warned;  // identities keys already warned about
  std::vector<std::string> voices;
  std::string pelloraVoice;
  base::Time lastWarm;  // when the engine was last warmed
};

// The record of "pellora-voice.json": the persona's remembered voice.
struct pelloraVoiceRecord {
  std::string Voice;  // voice
};
void to_json(json::Value& j, const pelloraVoiceRecord& v);
void from_json(json::Reader& r, pelloraVoiceRecord& v);

// Gives a Workers AI client (speech or drawing) the account, credentials
// and host of the resolved settings.
template <class Client, class Settings>
void useCloudflare(Client& client, const Settings& cfg) {
  client.AccountID = cfg.CloudflareAccountID;
  client.Token = cfg.CloudflareToken;
  client.Key = cfg.CloudflareKey;
  client.Email = cfg.CloudflareEmail;
  client.BaseURL = cfg.WorkersAIBaseURL;
}

// The compressor of engine audio: ffmpeg's MP3 when ffmpeg is found, else
// the WAV as it is.
std::shared_ptr<voice::Compressor> newSpeechCompressor(const config::Resolved& cfg, const base::LogFunc& logf);

// The caption word timer: with ffmpeg's silence detector when ffmpeg is
// found, else (said once in the log) the estimate alone.
voice::Timer newWordTimer(const config::Resolved& cfg, const base::LogFunc& logf);

// An estimate of how long `audio` plays: a WAV header's data length by its
// byte rate, else one second per 16000 bytes (1 s to 300 s); 2 s for none.
base::Duration estimateAudioDuration(const std::vector<std::uint8_t>& audio, std::string_view format);

}  // namespace pellora::daemon
