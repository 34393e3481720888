// The walk package's fixed vocabulary: fifty compiled patterns (RE2 syntax
// and meaning: leftmost-first, unanchored unless the pattern anchors itself,
// ASCII \w \d \s \b) and eight word tables. Built once, then only read:
// thread-safe.
#pragma once

#include <re2/re2.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::walk {

struct Patterns {
  // Definitions in code, tried in this order by definedName.
  std::unique_ptr<re2::RE2> goFuncRe, goTypeRe, jsFunctionRe, jsClassRe, jsArrowRe, jsFunctionExprRe,
      jsConstantRe, jsPropertyFuncRe, jsMethodRe, pyRubyDefRe, rubyClassRe, typeDeclRe, javaMethodRe,
      funcKeywordRe, shellFuncRe;
  std::array<const re2::RE2*, 15> definitionPatterns{};

  // Identifiers in code.
  std::unique_ptr<re2::RE2> identRe;
  // Repository names.
  std::unique_ptr<re2::RE2> ownerNameRe, ownerNameInTextRe, githubRemoteRe;
  // "Show me" requests for code.
  std::unique_ptr<re2::RE2> showMeRe, codeWordsRe, spokenLineRangeRe, identifierShapeRe, pathShapeRe, fileWordRe;
  // Walkthrough subjects.
  std::unique_ptr<re2::RE2> overviewRe, prWordRe, prNumberRe, ownerNamePRRe, reviewNumberRe, sessionWordRe,
      changeWordRe, sessionNameRe, todayRe, branchPhraseRe, branchShapeRe, walkWakeRe, howQuestionRe;
  // The walkthrough builder's texts.
  std::unique_ptr<re2::RE2> mentionedNameRe, defMarkerRe, wordMarkerRe, lineMarkerRe, anyMarkerRe, markerRe,
      spokenLinesRe, hunkHeaderRe, entryPointRe, markdownRe, partialGistRe, callRe;

  // Every pattern with its name, in the order above (fifty).
  std::vector<std::pair<std::string_view, const re2::RE2*>> all;

  // Patterns of one operation each, of the request resolver.
  std::unique_ptr<re2::RE2> kindWordsRe;      // kind words such as function, file, folder
  std::unique_ptr<re2::RE2> trailingVerbRe;   // "works", "is done", "in this repo" at the end
  std::unique_ptr<re2::RE2> leadingArticleRe; // one leading "the", "a", "our"...
  std::unique_ptr<re2::RE2> codeShapeRe;      // camel case, "_" or "()"
};

struct Words {
  std::set<std::string, std::less<>> controlWords;    // never name a definition
  std::set<std::string, std::less<>> codeKeywords;    // never identifiers worth showing
  std::map<std::string, std::string, std::less<>> prStates;  // spoken state -> gh state
  std::set<std::string, std::less<>> userWords;       // the user as a pull-request author
  std::set<std::string, std::less<>> vagueNouns;      // nouns that name no code
  std::map<std::string, std::string, std::less<>> numberWords;  // "one" -> "1"
  std::set<std::string, std::less<>> stopWords;       // stop words of spoken requests
  std::set<std::string, std::less<>> draftAbbreviations;  // never counted as names
};

// The tables, built on first use. A pattern that does not compile is a
// program fault: the first use then logs its name and aborts; the daemon
// calls compilePatterns at start, which reports it instead.
const Patterns& patterns();
const Words& words();

// Builds the tables now. Fails, naming the pattern, when one does not
// compile; the daemon stops its start then.
base::Status compilePatterns();

// Compiles named patterns, stopping at the first that fails:
// "walk: pattern NAME does not compile: WHY".
base::Result<std::vector<std::unique_ptr<re2::RE2>>> compileNamed(
    const std::vector<std::pair<std::string_view, std::string_view>>& named);

// Every non-overlapping match of the pattern in the text, left to right
// (submatch 0 of each).
std::vector<std::string_view> allMatches(const re2::RE2& re, std::string_view text);
// Every match with all its submatches (index 0 the whole match; an unset
// submatch has a null data pointer).
std::vector<std::vector<re2::StringPiece>> allSubmatches(const re2::RE2& re, std::string_view text);

// Whether the pattern matches anywhere in the text.
bool Finds(const re2::RE2& re, std::string_view text);

}  // namespace pellora::walk
