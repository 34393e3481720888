/*
 * Turns the speech records into JSON and back, and packs one audio with its id into a binary
 * frame. Each record has a to_json and a from_json that name the same keys, so a key added to one
 * belongs in the other too. Members appear in the text in the order of the writer calls, and the
 * records that hold timings or a flow reach those through the pairs for WordTiming and FlowRef. No
 * state is kept between calls.
 */
#include "protocol/speech.h"

#include "base/format.h"
#include "json/record.h"

namespace pellora::protocol {

base::Result<std::vector<std::uint8_t>> EncodeAudioFrame(std::string_view audio_id,
                                                         std::span<const std::uint8_t> audio) {
  if (audio_id.empty()) return base::Fail("audio frame needs an audio id", base::ErrorKind::kInvalid);
  // The length has to fit the single byte in front of the id, so it is counted in bytes and not in
  // characters. An id of 256 bytes would otherwise be written with a length of 0.
  if (audio_id.size() > kMaxAudioIDBytes) {
    return base::Fail(base::Sprintf("audio id is %d bytes, maximum is %d", audio_id.size(), kMaxAudioIDBytes),
                      base::ErrorKind::kInvalid);
  }
  std::vector<std::uint8_t> frame;
  // One allocation for the whole frame: id "u1" with 8 bytes of audio takes 1 + 2 + 8 = 11 bytes.
  frame.reserve(1 + audio_id.size() + audio.size());
  // The checks above leave 1 to 255 here, so the cast loses nothing. For "u1" the byte is 2, which
  // puts the audio at offset 3.
  frame.push_back(static_cast<std::uint8_t>(audio_id.size()));
  frame.insert(frame.end(), audio_id.begin(), audio_id.end());
  // The audio has no length of its own and must stay last: anything appended after it would be
  // read as audio.
  frame.insert(frame.end(), audio.begin(), audio.end());
  return frame;
}

// All three are written even when zero, since a first word starting at 0 ms is an ordinary value.
void to_json(json::Value& j, const WordTiming& v) {
  json::Writer w(j);
  w.Always("word", v.word);
  w.Always("start_ms", v.start_ms);
  w.Always("end_ms", v.end_ms);
}

void from_json(json::Reader& r, WordTiming& v) {
  r.Read("word", v.word);
  r.Read("start_ms", v.start_ms);
  r.Read("end_ms", v.end_ms);
}

// Part 0 and generation 0 are written out too, so a reader need not tell a zero from a missing
// number.
void to_json(json::Value& j, const FlowRef& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("part", v.part);
  w.Always("gen", v.gen);
}

void from_json(json::Reader& r, FlowRef& v) {
  r.Read("id", v.id);
  r.Read("part", v.part);
  r.Read("gen", v.gen);
}

void to_json(json::Value& j, const Speaking& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
  w.Always("identity", v.identity);
  w.Always("project", v.project);
  w.Always("text", v.text);
  w.Always("needs_input", v.needs_input);
  w.Always("ts", v.ts);
  // From here on a member with nothing in it is left out of the text, so a line without audio,
  // scene or flow ends at "ts".
  w.OmitEmpty("audio_id", v.audio_id);
  w.OmitEmpty("audio_format", v.audio_format);
  w.OmitEmpty("words", v.words);
  w.OmitEmpty("scene_id", v.scene_id);
  // A scene word of 0 is left out like an unset one and reads back as 0; scene_id is what tells
  // whether there is a scene.
  w.OmitEmpty("scene_word", v.scene_word);
  // Left out only when the optional holds no value. A flow that is present keeps its zeros, as in
  // {"id":"f","part":0,"gen":2}.
  w.OmitEmpty("flow", v.flow);
}

void from_json(json::Reader& r, Speaking& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
  r.Read("identity", v.identity);
  r.Read("project", v.project);
  r.Read("text", v.text);
  r.Read("needs_input", v.needs_input);
  r.Read("ts", v.ts);
  r.Read("audio_id", v.audio_id);
  r.Read("audio_format", v.audio_format);
  r.Read("words", v.words);
  r.Read("scene_id", v.scene_id);
  r.Read("scene_word", v.scene_word);
  r.Read("flow", v.flow);
}

void to_json(json::Value& j, const Spoken& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
  w.OmitEmpty("audio_id", v.audio_id);
  // Present only for a line that failed, so the key itself tells the two outcomes apart.
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, Spoken& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
  r.Read("audio_id", v.audio_id);
  r.Read("error", v.error);
}

void to_json(json::Value& j, const SpeechRequest& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("request_id", v.request_id);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
  w.Always("kind", v.kind);
}

void from_json(json::Reader& r, SpeechRequest& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
  r.Read("kind", v.kind);
}

void to_json(json::Value& j, const Speech& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("request_id", v.request_id);
  w.Always("session_id", v.session_id);
  w.Always("turn_id", v.turn_id);
  w.Always("kind", v.kind);
  // Part 0 and a false "last" both carry meaning for whoever puts the parts in order, so neither
  // is dropped as empty.
  w.Always("part", v.part);
  w.Always("last", v.last);
  w.OmitEmpty("text", v.text);
  w.OmitEmpty("audio_id", v.audio_id);
  w.OmitEmpty("audio_format", v.audio_format);
  w.OmitEmpty("error", v.error);
  w.OmitEmpty("words", v.words);
}

void from_json(json::Reader& r, Speech& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
  r.Read("session_id", v.session_id);
  r.Read("turn_id", v.turn_id);
  r.Read("kind", v.kind);
  r.Read("part", v.part);
  r.Read("last", v.last);
  r.Read("text", v.text);
  r.Read("audio_id", v.audio_id);
  r.Read("audio_format", v.audio_format);
  r.Read("error", v.error);
  r.Read("words", v.words);
}

void to_json(json::Value& j, const SpeechCancel& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("request_id", v.request_id);
}

void from_json(json::Reader& r, SpeechCancel& v) {
  r.Read("type", v.type);
  r.Read("request_id", v.request_id);
}

void to_json(json::Value& j, const Playback& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("audio_id", v.audio_id);
  w.Always("state", v.state);
  // Word 0 is the first word and is always sent, while a position of 0 ms below is left out and
  // reads back as 0.
  w.Always("word", v.word);
  w.OmitEmpty("ms", v.ms);
}

// Read returns nothing that is checked here: a value of the wrong kind, such as "4" for word,
// makes the surrounding json::Decode fail. The type is stored as it comes and not compared with
// the record's own.
void from_json(json::Reader& r, Playback& v) {
  r.Read("type", v.type);
  r.Read("audio_id", v.audio_id);
  r.Read("state", v.state);
  r.Read("word", v.word);
  r.Read("ms", v.ms);
}

void to_json(json::Value& j, const Heard& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("audio_id", v.audio_id);
}

void from_json(json::Reader& r, Heard& v) {
  r.Read("type", v.type);
  r.Read("audio_id", v.audio_id);
}

void to_json(json::Value& j, const Unplayable& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("audio_id", v.audio_id);
  w.OmitEmpty("reason", v.reason);
}

void from_json(json::Reader& r, Unplayable& v) {
  r.Read("type", v.type);
  r.Read("audio_id", v.audio_id);
  r.Read("reason", v.reason);
}

void to_json(json::Value& j, const NothingToPlay& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("reason", v.reason);
}

void from_json(json::Reader& r, NothingToPlay& v) {
  r.Read("type", v.type);
  r.Read("reason", v.reason);
}

}  // namespace pellora::protocol
