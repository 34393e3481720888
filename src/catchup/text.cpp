/*
 * Turns ages, counts and raw text into short, clean wording. The functions are pure and share no
 * state; the ages are built on the plural helper. Clipping counts characters, not bytes, so it
 * does not cut one in half.
 */
#include "catchup/text.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::catchup {

std::string Ago(base::Duration age) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(age).count();
  if (hours < 1) return "within the hour";
  if (hours < 24) return plural(static_cast<long long>(hours), "hour") + " ago";
  if (hours < 48) return "yesterday";
  // Fractions are cut off: 13.9 days is "13 days ago", 14 is "2 weeks ago" and 60 is "2 months
  // ago". Less than 48 hours has returned already, so the count is at least 2.
  const double days = hours / 24;
  if (days < 14) return plural(static_cast<long long>(days), "day") + " ago";
  if (days < 60) return plural(static_cast<long long>(days / 7), "week") + " ago";
  return plural(static_cast<long long>(days / 30), "month") + " ago";
}

std::string plural(long long n, std::string_view word) {
  if (n == 1) return "1 " + std::string(word);
  if (base::HasSuffix(word, "ch") || base::HasSuffix(word, "sh") || base::HasSuffix(word, "s") ||
      base::HasSuffix(word, "x")) {
    // The format is %s followed by "es": 2 and "branch" give "2 branches".
    return base::Sprintf("%d %ses", n, std::string(word));
  }
  return base::Sprintf("%d %ss", n, std::string(word));
}

std::string oneLine(std::string_view s) {
  std::vector<std::string> words = base::Fields(s);
  return base::Join(words, " ");
}

std::string clip(std::string_view s, std::size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  std::string head;
  std::size_t taken = 0;
  // Stops one character short of n to leave room for the ellipsis: n = 1200 takes 1199.
  while (taken + 1 < n && !s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    base::EncodeRune(head, r.rune);
    s.remove_prefix(r.size);
    ++taken;
  }
  return base::TrimSpace(head) + "…";
}

std::string orStr(std::string_view a, std::string_view b) {
  // Blanks alone count as empty, but a text that is kept comes back untrimmed.
  return std::string(base::TrimSpace(a).empty() ? b : a);
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::vector<std::string> lines(std::string_view output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A start equal to the size gives one last empty piece, which is dropped; start then passes the
  // end and the loop stops.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string cleanMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Marks inside words go too: "snake_case" becomes "snakecase".
    if (c != '*' && c != '_' && c != '`') out.push_back(c);
  }
  return base::TrimSpace(out);
}

}  // namespace pellora::catchup
