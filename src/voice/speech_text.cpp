/*
 * Turns Markdown into plain text for speaking, splits it into parts and masks keys. Prepare runs a
 * fixed chain of pattern replacements, and PrepareForReading drops the code blocks before it calls
 * Prepare. ReadingParts gathers the pieces from sentences into parts of limited length. The
 * patterns are compiled once, on first use, and shared by all callers.
 */
#include "voice/speech_text.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::voice {
namespace {

struct Patterns {
  RE2 fence{"(?s)```.*?```"};
  RE2 link{R"(\[([^\]]+)\]\([^)]*\))"};
  RE2 inlineCode{"`([^`]*)`"};
  RE2 rule{R"((?m)^\s*([-*_]\s*){3,}$)"};
  RE2 headingSigns{R"((?m)^\s{0,3}#{1,6}\s+)"};
  RE2 closingHashes{R"(\s+#+\s*$)"};
  RE2 bullet{R"((?m)^\s*[-*+]\s+)"};
  RE2 emphasis{R"((\*\*|__|\*|_))"};
  RE2 blankLines{R"(\n{3,})"};
  // OpenAI, Google, ElevenLabs and ElevenLabs secret keys, in that order.
  RE2 key{R"(sk-[A-Za-z0-9_*-]{6,}|AIza[A-Za-z0-9_-]{10,}|xi-[A-Za-z0-9]{10,}|sk_[A-Za-z0-9]{16,})"};
};

const Patterns& patterns() {
  static const Patterns* compiled = new Patterns();  // never freed: read by any thread until exit
  return *compiled;
}

std::string replaceAll(std::string text, const RE2& pattern, std::string_view rewrite) {
  // In `rewrite`, \1 stands for the first group of the pattern, so a literal backslash would need
  // doubling.
  RE2::GlobalReplace(&text, pattern, re2::StringPiece(rewrite.data(), rewrite.size()));
  return text;
}

// Each line without its trailing blanks and tabs, then the whole trimmed.
std::string tidyLines(std::string_view text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  for (std::string& line : lines) line = base::TrimRight(line, " \t");
  return base::TrimSpace(base::Join(lines, "\n"));
}

}  // namespace

std::string Prepare(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  // Fences go before inline code, whose pattern would otherwise pair up their backticks.
  out = replaceAll(std::move(out), p.fence, " (code block) ");
  out = replaceAll(std::move(out), p.link, "\\1");
  out = replaceAll(std::move(out), p.inlineCode, "\\1");
  out = replaceAll(std::move(out), p.rule, "");
  out = replaceAll(std::move(out), p.headingSigns, "");
  out = replaceAll(std::move(out), p.closingHashes, "");
  // Before emphasis, which would take the star of "* item" and leave a leading blank.
  out = replaceAll(std::move(out), p.bullet, "");
  out = replaceAll(std::move(out), p.emphasis, "");
  out = replaceAll(std::move(out), p.blankLines, "\n\n");
  return tidyLines(out);
}

std::string PrepareForReading(std::string_view text) {
  // With the fences already gone, Prepare finds none to announce as "(code block)".
  return Prepare(replaceAll(std::string(text), patterns().fence, " "));
}

bool NeedsInput(std::string_view text) {
  const std::vector<std::string> lines = base::Split(base::TrimSpace(text), "\n");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string trimmed = base::TrimSpace(*line);
    // Only the last line that is not blank decides: "Go on?\nOK." gives false.
    if (!trimmed.empty()) return trimmed.back() == '?';
  }
  return false;
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    runes.push_back(r.rune);
    i += r.size;
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < runes.size(); ++i) {
    const char32_t r = runes[i];
    base::EncodeRune(piece, r);
    const bool line_end = r == U'\n';
    // A mark ends a sentence only before a space or newline, so "3.14" stays whole. That space
    // starts the next piece: "Hi. Yes." gives "Hi." and " Yes.".
    const bool sentence_end =
        (r == U'.' || r == U'!' || r == U'?') && i + 1 < runes.size() && (runes[i + 1] == U' ' || runes[i + 1] == U'\n');
    if (line_end || sentence_end) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::string> ReadingParts(std::string_view text, int first, int rest) {
  std::vector<std::string> parts;
  std::size_t limit = first < 0 ? 0 : static_cast<std::size_t>(first);
  std::string buffer;
  const auto flush = [&] {
    std::string part = base::TrimSpace(buffer);
    buffer.clear();
    // A blank buffer makes no part and leaves the limit for the first part in force.
    if (part.empty()) return;
    parts.push_back(std::move(part));
    limit = rest < 0 ? 0 : static_cast<std::size_t>(rest);
  };
  for (const std::string& piece : sentences(text)) {
    // Counted in characters, not bytes. "Hi. Yes. No." with limits 5 and 10 gives "Hi." (3 + 5 is
    // over 5) and "Yes. No." (5 + 4 fits). A single piece over the limit is kept whole.
    if (!buffer.empty() && base::RuneCount(buffer) + base::RuneCount(piece) > limit) flush();
    buffer += piece;
  }
  flush();
  return parts;
}

std::string redact(std::string_view text, std::initializer_list<std::string_view> keys) {
  std::string out(text);
  for (std::string_view key : keys) {
    const std::string trimmed = base::TrimSpace(key);
    // Shorter keys are skipped, as replacing them could garble ordinary words.
    if (trimmed.size() >= 6) out = base::ReplaceAll(out, trimmed, "[key]");
  }
  return replaceAll(std::move(out), patterns().key, "[key]");
}

}  // namespace pellora::voice
