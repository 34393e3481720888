/*
 * Rewrites the text in one pass from left to right, copying what lies between matches and writing
 * each matched marker again with its name after it. The pattern from the shared tables decides
 * which markers match; completedMarker only settles the spacing.
 */
#include "walk/wordmarkers.h"

#include "base/strings.h"
#include "walk/tables.h"

namespace pellora::walk {
namespace {

// The replacement of one match: the marker as written, the name, a space
// before a joining word, then what followed.
std::string completedMarker(std::string_view marker, std::string_view name, std::string_view next) {
  std::string out(marker);
  out += base::TrimSpace(name);
  // An empty `next` is the end of the text and, like punctuation, gets no space before it.
  const bool word = !next.empty() && std::string_view(",.;:!?").find(next.front()) == std::string_view::npos;
  if (word) out.push_back(' ');
  out += next;
  return out;
}

}  // namespace

std::string completeWordMarkers(std::string_view text) {
  const re2::RE2& re = *patterns().wordMarkerRe;
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece g[4];
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size() && re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, g, 4)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    // The second group begins where the marker ends, so it has to take part in each match even
    // when empty. Its white space is dropped by not being copied.
    const std::size_t gap = static_cast<std::size_t>(g[2].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += completedMarker(text.substr(start, gap - start), std::string_view(g[1].data(), g[1].size()),
                           std::string_view(g[3].data(), g[3].size()));
    pos = start + g[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace pellora::walk
