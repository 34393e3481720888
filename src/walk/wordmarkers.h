// Word markers that would light a word never said: a [[w:name]] followed
// only by white space and a punctuation mark, the end of the text or a
// joining word ("to", "with", ...) gets its name written after it. Pure
// functions: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pellora::walk {

// The text with every such marker followed by its name; the white space
// after the marker goes, and a joining word is put one space after the name.
std::string completeWordMarkers(std::string_view text);

}  // namespace pellora::walk
