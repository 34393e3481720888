// Text operations shared by the walk package: normalising names, splitting
// command output, the content words of a request, the identifier forms of a
// spoken name and the phrase that names a walkthrough's subject. Pure
// functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellora::walk {

// Lower-cased, only its letters and decimal digits kept (any script).
std::string normalize(std::string_view s);
// Split at "\n", a trailing "\r" of each line removed, empty lines dropped.
std::vector<std::string> lines(std::string_view out);
// The words that carry a request's meaning, in order of first use.
std::vector<std::string> contentWords(std::string_view text, std::string_view project);
// The text without kind words such as function, file or folder.
std::string stripKindWords(std::string_view text);
// The identifier forms a spoken name may be defined under.
std::vector<std::string> symbolCandidates(std::string_view phrase);
// The phrase that names the subject of a request, or "".
std::string subjectPhrase(std::string_view text, std::string_view project);
// The part of owner/name after the first "/", or the whole text.
std::string repoName(std::string_view repo);
// "" for an empty repository, else " on " and it.
std::string onRepo(std::string_view repo);
// Names joined as spoken with the conjunction given: "a, b and c", no comma
// before it (the one joiner of the walkthrough's and the daemon's lists).
std::string joinWords(const std::vector<std::string>& items, std::string_view conjunction);
// joinWords with "or" and with "and".
std::string orList(const std::vector<std::string>& items);
std::string joinAnd(const std::vector<std::string>& items);

}  // namespace pellora::walk
