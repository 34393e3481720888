// Turning chat Markdown into text a voice can say, and the small text rules
// around speaking: whether an answer ends by asking the user something,
// cutting a long text into parts at sentence ends, and masking API keys in
// texts that may reach a log or an error. Pure functions over patterns
// compiled once: thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::voice {

// Speakable text: code blocks become "(code block)", links their text,
// inline code its content; rules, heading signs, bullets and every "*" and
// "_" go; blank-line runs shrink to one, lines lose trailing blanks, and the
// whole is trimmed.
std::string Prepare(std::string_view text);
// As Prepare, for reading a whole text aloud: code blocks are dropped.
std::string PrepareForReading(std::string_view text);
// Whether the last non-blank line of `text` ends with "?".
bool NeedsInput(std::string_view text);
// `text` cut at sentence ends into parts of at most `first` code points for
// the first part and `rest` for every later one; a longer sentence is a part
// of its own, never cut. Blank parts are left out.
std::vector<std::string> ReadingParts(std::string_view text, int first, int rest);
// `text` cut after each line feed and after ".", "!" or "?" followed by a
// blank or a line feed; the pieces joined give the text back (invalid UTF-8
// bytes as U+FFFD).
std::vector<std::string> sentences(std::string_view text);
// `text` with every occurrence of each key (trimmed, when 6 bytes or more)
// and anything shaped like an OpenAI, Google or ElevenLabs key replaced by
// "[key]".
std::string redact(std::string_view text, std::initializer_list<std::string_view> keys = {});

}  // namespace pellora::voice
