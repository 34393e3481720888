// The text patterns and word tables shared by the catch-up's readers and
// writers. Built once, on first use, and only read afterwards: every thread
// may use them at once.
#pragma once

#include <re2/re2.h>

#include <set>
#include <string>

namespace pellora::catchup {

struct Patterns {
  RE2 markerRe{R"(\[\[\s*([^\[\]]{1,120}?)\s*\]\])"};
  RE2 spaceBeforePunctRe{R"( ([,.;:!?]))"};
  RE2 mdLinkRe{R"(\[([^\]]+)\]\([^)]+\))"};
  RE2 hunkHeaderRe{R"(^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@)"};
  RE2 githubRemoteRe{R"(github\.com[:/]([^/\s]+)/([^/\s]+?)(?:\.git)?/?$)"};
  RE2 mdEmphasisRe{R"([*_`]+)"};
  RE2 htmlTagRe{R"(</?[a-zA-Z][a-zA-Z0-9_-]*(?:\s[^<>]*)?>)"};
  RE2 branchIssueRe{R"(^(?:[a-z]+/)?(\d+)-)"};
  RE2 sentenceEndRe{R"([.!?]+(\s+|$))"};
  RE2 prSuffixRe{R"(\s*\(#\d+\)\s*$)"};
  RE2 lineRangeRe{R"(^L(\d+)(?:\s*-\s*L?(\d+))?$)"};
  RE2 taskBoxRe{R"(^\s*[-*+]\s+\[([ xX])\]\s+(.*)$)"};
  RE2 listItemRe{R"(^\s*(?:[-*+]|\d+[.)])\s)"};
  RE2 ruleLineRe{R"(^\s*(?:-{3,}|\*{3,}|_{3,})\s*$)"};

  // Words that do not name an item when marks are placed by words.
  std::set<std::string, std::less<>> itemStopWords{
      "about", "after", "again", "before", "being", "could", "every", "first", "their", "there", "these",
      "thing", "those", "where", "which", "while", "would", "still", "start", "should", "issue", "never"};
  // Words a repaired sentence may not end with.
  std::set<std::string, std::less<>> danglingWords{"and",  "then", "or",   "but",   "plus",  "also",
                                                   "with", "next", "after", "finally", "lastly"};
};

// The one set of patterns.
const Patterns& patterns();

}  // namespace pellora::catchup
