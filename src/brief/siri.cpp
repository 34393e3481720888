/*
 * Fits a briefing into at most kSiriMax code points for a push. ForSiri returns a short briefing
 * as it is and otherwise asks the Shortener once. The model's answer and the local fallback both
 * end in FitForSiri, so the limit holds whatever the model writes.
 */
#include "brief/siri.h"

#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "brief/claude.h"

namespace pellora::brief {

namespace {

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Text(const std::vector<char32_t>& runes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) base::EncodeRune(out, runes[i]);
  return out;
}

}  // namespace

const std::string_view kSiriSystemPrompt =
    R"(Siri is about to read the briefing below aloud to someone whose phone is in their pocket, and Siri
stops after about forty words. Rewrite it so the whole thing fits.

At most two short sentences and at most 220 characters. Keep the bottom line: what happened, and
whether they need to decide or answer something. Keep a project or feature name if it is the point.
Drop everything else.

Plain spoken English, no lists, no markdown. Never invent anything that is not in the briefing.
Output only the rewritten text: no preamble, no quotation marks.)";

std::string FitForSiri(std::string_view text, std::size_t max) {
  const std::string flat = base::Join(base::Fields(text), " ");
  const std::vector<char32_t> r = Runes(flat);
  if (r.size() <= max) return flat;
  if (max == 0) return "";
  const std::size_t floor = max / 3;
  // With max 240 this tries indexes 239 down to 80. The mark must be followed by a space, so the
  // dot in "3.5" or "auth.ts" is no sentence end.
  for (std::size_t i = max; i-- > floor;) {  // max-1 down to max/3
    if ((r[i] == U'.' || r[i] == U'?' || r[i] == U'!') && (i + 1 == r.size() || r[i + 1] == U' ')) {
      return Text(r, i + 1);
    }
  }
  // One place stays free for the "…", so 239 code points plus it make 240.
  std::size_t j = max - 1;
  while (j > 0 && r[j - 1] != U' ') --j;
  // The last space lies in the first third or there is none: cutting inside a word keeps more
  // text.
  if (j <= floor) j = max - 1;
  return base::TrimRight(Text(r, j), " ,;:\u2014-") + "\u2026";
}

SiriText ForSiri(const base::Context& ctx, Shortener* shortener, std::string_view briefing) {
  const std::string text = base::TrimSpace(briefing);
  // Only trimmed, so inner line breaks survive here, while FitForSiri turns them into spaces.
  if (base::RuneCount(text) <= kSiriMax) return {text, false, std::nullopt};
  if (shortener == nullptr) return {FitForSiri(text, kSiriMax), false, std::nullopt};
  base::Result<std::string> answer = shortener->Shorten(ctx, text);
  if (!answer) return {FitForSiri(text, kSiriMax), false, answer.error()};
  const std::string cleaned = base::TrimSpace(base::Trim(base::TrimSpace(*answer), "\"\u201c\u201d\u2018\u2019'"));
  if (cleaned.empty()) return {FitForSiri(text, kSiriMax), false, std::nullopt};
  // The prompt asks for 220 characters, so an answer up to 20 over still goes out uncut.
  return {FitForSiri(cleaned, kSiriMax), true, std::nullopt};
}

base::Result<std::string> ClaudeCLI::Shorten(const base::Context& ctx, const std::string& briefing) {
  return run(ctx, std::string(kSiriSystemPrompt), briefing, "siri version");
}

}  // namespace pellora::brief
