// Speech records and the binary audio frame: what the apps are told about a
// line about to be heard (Speaking, Speech), what they answer about its audio
// (Playback, Heard, Unplayable), how a line is closed (Spoken), and the
// binary frame that carries the audio itself. Plain values and a pure
// function: a record is safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "protocol/envelope.h"
#include "protocol/session.h"

namespace pellora::protocol {

// One spoken word, in milliseconds from the start of the audio.
struct WordTiming {
  std::string word;
  int start_ms = 0;
  int end_ms = 0;
};

// The place of a line in a flow.
struct FlowRef {
  std::string id;
  int part = 0;
  int gen = 0;  // the flow's generation; a line of an older one is stale
};

// Daemon to app, "speaking": a line about to be spoken.
struct Speaking {
  std::string type{kTypeSpeaking};
  std::string session_id;  // "pellora" for the persona's own lines
  std::string turn_id;
  Identity identity;
  std::string project;
  std::string text;
  bool needs_input = false;
  base::Time ts;
  std::string audio_id;  // empty when no audio goes to the apps
  std::string audio_format;
  std::vector<WordTiming> words;
  std::string scene_id;
  int scene_word = 0;
  std::optional<FlowRef> flow;
};

// Daemon to app, "spoken": a line has finished (played, failed or dropped).
struct Spoken {
  std::string type{kTypeSpoken};
  std::string session_id;
  std::string turn_id;
  std::string audio_id;
  std::string error;  // empty when the line was spoken
};

// App to daemon, "speech_request": read a turn aloud.
struct SpeechRequest {
  std::string type{kTypeSpeechRequest};
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string kind;  // "summary" or "answer"
};

// Daemon to app, "speech": one part of a reading, or its failure.
struct Speech {
  std::string type{kTypeSpeech};
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string kind;
  int part = 0;
  bool last = false;
  std::string text;
  std::string audio_id;  // "r" + request id + "." + part number
  std::string audio_format;
  std::string error;
  std::vector<WordTiming> words;
};

// App to daemon, "speech_cancel": stop a reading.
struct SpeechCancel {
  std::string type{kTypeSpeechCancel};
  std::string request_id;
};

// App to daemon, "playback": where the app is in one audio.
struct Playback {
  std::string type{kTypePlayback};
  std::string audio_id;
  std::string state;  // "playing", "paused", "stopped" or "finished"
  int word = 0;       // index into the record's words
  int ms = 0;
};

// App to daemon, "heard": the user heard this audio.
struct Heard {
  std::string type{kTypeHeard};
  std::string audio_id;
};

// App to daemon, "unplayable": the app could not play this audio.
struct Unplayable {
  std::string type{kTypeUnplayable};
  std::string audio_id;
  std::string reason;
};

// Daemon to app, "nothing_to_play": a request to play found nothing.
struct NothingToPlay {
  std::string type{kTypeNothingToPlay};
  std::string reason;
};

// The longest audio id a frame can carry, in bytes.
inline constexpr std::size_t kMaxAudioIDBytes = 255;

// The binary frame of one audio: a byte with the id's length (1 to 255), the
// id, then the audio to the end of the frame. Fails for an empty id and for
// one longer than 255 bytes.
base::Result<std::vector<std::uint8_t>> EncodeAudioFrame(std::string_view audio_id,
                                                         std::span<const std::uint8_t> audio);

void to_json(json::Value& j, const WordTiming& v);
void from_json(json::Reader& r, WordTiming& v);
void to_json(json::Value& j, const FlowRef& v);
void from_json(json::Reader& r, FlowRef& v);
void to_json(json::Value& j, const Speaking& v);
void from_json(json::Reader& r, Speaking& v);
void to_json(json::Value& j, const Spoken& v);
void from_json(json::Reader& r, Spoken& v);
void to_json(json::Value& j, const SpeechRequest& v);
void from_json(json::Reader& r, SpeechRequest& v);
void to_json(json::Value& j, const Speech& v);
void from_json(json::Reader& r, Speech& v);
void to_json(json::Value& j, const SpeechCancel& v);
void from_json(json::Reader& r, SpeechCancel& v);
void to_json(json::Value& j, const Playback& v);
void from_json(json::Reader& r, Playback& v);
void to_json(json::Value& j, const Heard& v);
void from_json(json::Reader& r, Heard& v);
void to_json(json::Value& j, const Unplayable& v);
void from_json(json::Reader& r, Unplayable& v);
void to_json(json::Value& j, const NothingToPlay& v);
void from_json(json::Reader& r, NothingToPlay& v);

}  // namespace pellora::protocol
