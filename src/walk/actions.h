// What the walkthrough host needs to act on the line on screen: the text
// helpers of review drafts, the GitHub address of a line range and the
// lines of a diff that can carry a review comment. Pure functions:
// thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

// The web address of lines `from` to `to` of `path` at `rev`; each path
// segment and the revision are escaped. Empty without repo, rev or path.
std::string Permalink(std::string_view repo, std::string_view rev, std::string_view path, int from, int to);
// The new-side line numbers a unified diff shows, per file.
std::map<std::string, std::set<int>> DiffLines(std::string_view diff);

std::string draftModelInput(const DraftInput& in);
Draft plainDraft(const DraftInput& in);
std::string firstSentence(std::string_view s);
std::string issueTitleFrom(std::string_view text, const DraftInput& in);
std::string sentenceCase(std::string_view s);
std::string noDashes(std::string_view s);
// The code-like names of `text` that the input does not hold.
std::vector<std::string> ungroundedNames(std::string_view text, const DraftInput& in);

}  // namespace pellora::walk
