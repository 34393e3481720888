// Grounding checks: whether a quote is words of a briefing, and which fact
// words of a model-written gist or short form no source text carries.
#include <re2/re2.h>

#include <array>
#include <string>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"
#include "brief/kind.h"

namespace pellora::brief {

namespace {

// Common English words that never carry a fact on their own, one line of the
// table a line; a few repeat.
constexpr std::string_view kStopWordTable =
    "a an the this that these those there here it its itll itd theyre theyll thats theres heres\n"
    "i im ive id ill me my mine we were weve wed well our ours you your youre youve youll yours\n"
    "he she him her his hers they them their theirs one some any all both each every no none\n"
    "nothing something everything someone nobody somebody anything another other others\n"
    "and or but nor so yet if then when while because since though although unless until once\n"
    "as after before also still just only even again already now soon later today tomorrow\n"
    "yesterday not never always often maybe perhaps please thanks thank yes ok okay sure\n"
    "what which who whom whose why how where whether\n"
    "of in on at to for from by with without about into onto over under up down out off\n"
    "through across around between against during per via near\n"
    "is are was be been being am do does did done dont doesnt didnt has have had having\n"
    "isnt arent wasnt werent hasnt havent hadnt cant cannot couldnt wont wouldnt shouldnt\n"
    "can could will would shall should may might must need needs needed let lets\n"
    "fix fixed add added remove removed delete deleted update updated merge merged\n"
    "ship shipped deploy deployed release released publish published push pushed pull pulled\n"
    "commit committed build built run ran rerun test tests tested testing check checked\n"
    "review reviewed approve approved reject rejected open opened close closed create created\n"
    "make made write wrote written rewrite rewrote rewritten read move moved rename renamed\n"
    "change changed start started stop stopped finish finished complete completed\n"
    "continue continued wait waiting waited block blocked stuck fail failed failing\n"
    "pass passed passing break broke broken crash crashed install installed upgrade upgraded\n"
    "bump bumped revert reverted refactor refactored clean cleaned tidy tidied split\n"
    "port ported migrate migrated set setup configure configured enable enabled disable disabled\n"
    "try tried retry retried restart restarted resume resumed skip skipped drop dropped\n"
    "keep kept use used send sent save saved load loaded paste choose chose chosen pick\n"
    "confirm confirmed decide decided answer ask asked tell told say said show shown\n"
    "look see found find investigate investigated debug debugged trace traced\n"
    "implement implemented wire wired hook hooked land landed lands\n"
    "ready almost nearly mostly partly fully half new old first next last final more most less\n"
    "same different good bad better best worse quick slow fast big small long short\n"
    "work working worked done progress status summary note notes update plan plans plan\n"
    "question decision snag issue issues bug bugs error errors problem problems fail failure\n"
    "docs doc documentation code branch branches build builds deploy deploys release\n"
    "tests suite job jobs task tasks step steps change changes file files page pages\n"
    "should shouldnt want wants wanted going got get gets getting give given\n";

// The fixed tables, built by the first check that needs them.
struct Tables {
  // Holds the table's words and their stems. Entries are written without apostrophes because
  // normalise drops them: "don't" is looked up as "dont".
  std::unordered_set<std::string> stopWords;
  re2::RE2 digitRun{"[0-9]+"};

  Tables() {
    for (const std::string& word : base::Fields(kStopWordTable)) {
      stopWords.insert(word);
      // Storing stems lets unlisted forms match: "changed" adds "chang", which is also the stem of
      // "changing".
      stopWords.insert(stem(word));
    }
  }
};

const Tables& tables() {
  // Initialised once, even when several threads arrive together. The constructor calls stem, so
  // stem must never call tables(), which would re-enter this initialisation.
  static const Tables kTables;
  return kTables;
}

// Used in one direction: the word in a source admits the digits in the checked text, so "three" in
// a briefing supports "3" in a gist.
struct Spelled {
  std::string_view digits;
  std::string_view word;
};
constexpr std::array<Spelled, 25> spelledNumbers = {{
    {"0", "zero"},      {"1", "one"},        {"2", "two"},       {"3", "three"},    {"4", "four"},
    {"5", "five"},      {"6", "six"},        {"7", "seven"},     {"8", "eight"},    {"9", "nine"},
    {"10", "ten"},      {"11", "eleven"},    {"12", "twelve"},   {"13", "thirteen"}, {"14", "fourteen"},
    {"15", "fifteen"},  {"16", "sixteen"},   {"17", "seventeen"}, {"18", "eighteen"}, {"19", "nineteen"},
    {"20", "twenty"},   {"30", "thirty"},    {"40", "forty"},    {"50", "fifty"},   {"100", "hundred"},
}};

// Upper-case words that never count as facts, compared exactly.
constexpr std::array<std::string_view, 16> acronyms = {"PR", "PRs", "CI", "API", "URL", "UI", "OK", "AM",
                                                       "PM", "ID", "QA", "AI", "KB", "MB", "GB", "TB"};

// Trimmed from both ends of a word before it is judged or reported.
constexpr std::string_view kEdge = ".,;:!?\"'\u201c\u201d\u2018\u2019()[]\u2026";

// Covers the straight mark and both curly ones, so a contraction normalises alike whichever way it
// was typed.
bool IsApostrophe(char32_t r) { return r == U'\'' || r == U'\u2018' || r == U'\u2019'; }

// Every run of ASCII digits in the word.
std::vector<std::string> DigitRuns(std::string_view word) {
  std::vector<std::string> runs;
  const re2::StringPiece text(word.data(), word.size());
  re2::StringPiece run;
  // Group 0 is the whole match and points into text, so the pointer difference gives its offset
  // and the search resumes just past it. The pattern needs at least one digit, so every match
  // moves at forward. "v2beta10" gives "2" and "10".
  for (std::size_t at = 0; tables().digitRun.Match(text, at, text.size(), re2::RE2::UNANCHORED, &run, 1);) {
    runs.emplace_back(run.data(), run.size());
    at = static_cast<std::size_t>(run.data() - text.data()) + run.size();
  }
  return runs;
}

bool HasAsciiDigit(std::string_view word) {
  return word.find_first_of("0123456789") != std::string_view::npos;
}

bool StopWord(const std::string& word) {
  const auto& stop = tables().stopWords;
  // Tries the word itself and then its stem, matching the two forms the table stores.
  return stop.contains(word) || stop.contains(stem(word));
}

}  // namespace

// Forces the tables to be built now, so that a later check doesn't bear the cost.
void compileGroundingTables() { (void)tables(); }

// Reduces text to lower-case words with one space between them. Apostrophes vanish without a gap,
// and any other run of marks becomes a single space: "Don't merge, PR #42!" becomes "dont merge pr
// 42". Quotes, sources and checked words all go through here, so a change affects both sides of
// each comparison.
std::string normalise(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (base::IsLetter(d.rune) || base::IsDigit(d.rune)) {
      base::EncodeRune(out, d.rune);
    } else if (!IsApostrophe(d.rune) && !out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  // Leading marks never add a space, but trailing ones can leave one, which is removed here.
  return base::TrimSpace(out);
}

std::string stem(std::string_view word) {
  for (std::string_view suffix : {"ing", "ed", "s"}) {
    // Only the first suffix that fits is cut, and at least three bytes must remain: "tests"
    // becomes "test", while "red" and "is" stay whole. The result need not be a word, so compare
    // stems only with stems.
    if (word.size() > suffix.size() + 2 && word.ends_with(suffix)) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::string(word);
}

bool commonStart(std::string_view word) {
  const std::vector<std::string> words = base::Fields(normalise(word));
  // A word made only of marks has nothing to look up and does not count as common.
  if (words.empty()) return false;
  for (const std::string& w : words) {
    // Every part must be a stop word: "Set-up" splits into "set" and "up" and passes, but one
    // unknown part is enough to fail.
    if (!StopWord(w)) return false;
  }
  return true;
}

// Decides whether a word makes a claim that a source must back. The exemptions come first, then
// digits and name-like marks, and capitals last; opens says that the word begins a sentence, where
// a capital proves little.
bool factToken(std::string_view word, bool opens) {
  const std::string w = base::Trim(word, kEdge);
  if (w.empty() || w == "I" || w.starts_with("I'") || w.starts_with("I\u2019")) return false;
  for (std::string_view a : acronyms) {
    if (w == a) return false;
  }
  for (std::string_view rest = w; !rest.empty();) {
    const base::DecodedRune d = base::DecodeRune(rest);
    if (base::IsDigit(d.rune)) return true;
    rest.remove_prefix(d.size);
  }
  // Edge marks are already trimmed, so a full stop found here sits inside the word, as in
  // "main.go", and doesn't end a sentence.
  if (w.find_first_of("./_#") != std::string::npos) return true;
  if (!base::IsUpper(base::DecodeRune(w).rune)) return false;
  // Mid-sentence, any capitalised word that got this far is a fact. At a sentence start, "Fixed"
  // is excused as a common word, but "Gorsk" still counts.
  return !opens || !commonStart(w);
}

bool QuoteIn(std::string_view quote, std::string_view text) {
  const std::string q = normalise(quote);
  // A single word could turn up almost anywhere, so it never counts as a quote.
  if (base::Fields(q).size() < 2) return false;
  // The added spaces force whole-word matches. Without them "test pass" would be found inside
  // "latest passes".
  return base::Contains(" " + normalise(text) + " ", " " + q + " ");
}

std::vector<std::string> Ungrounded(std::string_view text, const std::vector<std::string>& sources) {
  std::unordered_set<std::string> stems, numbers;
  // Collects what all sources support together: stems for plain words, digit runs for numbers. A
  // fact may therefore draw on several sources at once.
  for (const std::string& source : sources) {
    for (const std::string& w : base::Fields(normalise(source))) {
      stems.insert(stem(w));
      for (std::string& run : DigitRuns(w)) numbers.insert(std::move(run));
      for (const Spelled& row : spelledNumbers) {
        if (row.word == w) numbers.emplace(row.digits);
      }
    }
  }
  auto grounded = [&](const std::string& w) {
    // A word with digits is judged by its digit runs alone, so a source with "2" supports "v2".
    // Runs are compared as text, which makes "07" and "7" different.
    if (!HasAsciiDigit(w)) return stems.contains(stem(w));
    for (const std::string& run : DigitRuns(w)) {
      if (!numbers.contains(run)) return false;
    }
    return true;
  };

  std::vector<std::string> out;
  bool opens = true;
  for (const std::string& word : base::Fields(text)) {
    if (factToken(word, opens)) {
      // One fact word can split into several: "main.go" is checked as "main" and "go", and both
      // must be supported.
      for (const std::string& w : base::Fields(normalise(word))) {
        if (!grounded(w)) {
          out.push_back(base::Trim(word, kEdge));
          // Stops at the first unsupported part so the word is reported once, trimmed but in its
          // own spelling. A word that occurs twice in the text can still be listed twice.
          break;
        }
      }
    }
    const char last = word.back();
    // Looks at the untrimmed word, since trimming would remove the very mark that ends a sentence.
    // This runs for every word, fact or not, so that opens is right for the next one.
    opens = last == '.' || last == '?' || last == '!' || last == ':';
  }
  return out;
}

}  // namespace pellora::brief
