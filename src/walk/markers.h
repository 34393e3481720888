// The text steps run on a model's spoken text before its markers are
// judged (spoken line numbers taken out, every marker found even with
// brackets nested inside, word markers rewritten as the code writes them,
// lit lines carried over to a picture), and the definitions lookup that
// runs after a tour is planned. The text steps are pure: thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

// The text without "at line 103" and the like.
std::string unspoken(std::string_view text);
// Every marker replaced by `fn(marker, inner text)`; an unclosed "[[" is
// dropped.
std::string replaceMarkers(std::string_view text,
                           const std::function<std::string(std::string_view marker, std::string_view inner)>& fn);

// What wordMarkers gives: the text, the long word markers ("wx:1" to its
// phrase) and the marker texts taken out.
struct WordMarked {
  std::string text;
  std::map<std::string, std::string, std::less<>> long_words;
  std::vector<std::string> taken_out;
};
// Word markers rewritten as the code in `rows` writes them, or taken out.
WordMarked wordMarkers(std::string_view text, const std::vector<Row>& rows);
// Phrases that light lines carried over to the picture's messages and
// edges read from those lines.
std::vector<Phrase> onPicture(const std::vector<Phrase>& phrases, const std::vector<Highlight>& highlights,
                              const Visual& picture);

}  // namespace pellora::walk
