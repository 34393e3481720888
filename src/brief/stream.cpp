/*
 * Rebuilds JSON lines from output chunks that may break anywhere. Feed gathers bytes in pending_
 * and passes each complete line to Line; Finish passes on an unterminated rest, so it belongs
 * after the last Feed. Line adds to streamed_ or result_, and sends unreadable lines and error
 * results through Diagnose. An overlong line stops the reader for good, but the texts gathered
 * before it stay.
 */
#include "brief/stream.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/record.h"

namespace pellora::brief {

namespace {

constexpr std::size_t kTailRunes = 300;

// The members of a stream-mode output line that the runner reads.
struct StreamDelta {
  std::string type;
  std::string text;
};
struct StreamEvent {
  std::string type;
  StreamDelta delta;
};
struct StreamLine {
  std::string type;
  std::string result;
  bool is_error = false;
  StreamEvent event;
};
void from_json(json::Reader& r, StreamDelta& v) { r.Read("type", v.type).Read("text", v.text); }
void from_json(json::Reader& r, StreamEvent& v) { r.Read("type", v.type).Read("delta", v.delta); }
void from_json(json::Reader& r, StreamLine& v) {
  r.Read("type", v.type).Read("result", v.result).Read("is_error", v.is_error).Read("event", v.event);
}

}  // namespace

std::string Tail(std::string_view text) {
  std::vector<std::string> words = base::Fields(text);
  std::string joined = base::Join(words, " ");
  std::size_t runes = base::RuneCount(joined);
  if (runes <= kTailRunes) return joined;
  std::string_view rest = joined;
  // Skips whole code points, not bytes: of 310, the first 10 go.
  for (std::size_t skip = runes - kTailRunes; skip > 0; --skip) rest.remove_prefix(base::DecodeRune(rest).size);
  return "..." + std::string(rest);
}

void StreamReader::Feed(std::string_view chunk) {
  if (stopped_) return;
  pending_.append(chunk);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Breaking before start moves on leaves this line and its line feed in pending_, which is how
    // the check below the loop notices it.
    if (nl - start > kMaxStreamLine) break;
    Line(std::string_view(pending_).substr(start, nl - start));
  }
  pending_.erase(0, start);
  if (pending_.find('\n') != std::string::npos || pending_.size() > kMaxStreamLine) {
    stopped_ = true;
    pending_.clear();
  }
}

void StreamReader::Finish() {
  if (!stopped_ && !pending_.empty()) Line(pending_);
  pending_.clear();
}

void StreamReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  base::Result<json::Value> value = json::Parse(line);
  StreamLine rec;
  if (!value || !value->is_object() || !json::ReadValue(*value, rec)) {
    Diagnose(line);
    return;
  }
  if (rec.type == "stream_event" && rec.event.type == "content_block_delta" && rec.event.delta.type == "text_delta") {
    streamed_ += rec.event.delta.text;
    if (on_text_) {
      // The callback gets all the text so far, not the delta: "Hel" and "lo" arrive as "Hel", then
      // "Hello".
      on_text_(streamed_);
      reached_ = true;
    }
  } else if (rec.type == "result") {
    result_ += rec.result;
    if (rec.is_error) Diagnose(rec.result);
  }
}

// New text goes at the end and Tail cuts from the front, so the latest diagnostics survive.
void StreamReader::Diagnose(std::string_view text) { diagnostics_ = Tail(diagnostics_ + " " + std::string(text)); }

}  // namespace pellora::brief
