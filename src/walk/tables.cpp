/*
 * Compiles the walk package's regular expressions and fills its word tables once, then hands out
 * read-only references to them. The pattern texts go through compileNamed into buildWalkTables,
 * which moves each compiled object into its Patterns member and then fills Words. builtWalkTables
 * keeps the outcome, good or failed, in one static object that both accessors and compilePatterns
 * read: the accessors abort on a failure, compilePatterns returns it. The text list and the slot
 * list must stay in step, since they are paired by position alone. The match helpers at the end
 * use no table and work on whatever pattern and text they are given.
 */
#include "walk/tables.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace pellora::walk {

namespace {

// Name and text of every pattern, in the order of Patterns' members.
const std::vector<std::pair<std::string_view, std::string_view>>& walkPatternTexts() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTexts = {
      {"goFuncRe", R"re(^\s*func\s+(?:\([^)]*\)\s*)?([A-Za-z_]\w*)\s*[\[(])re"},
      {"goTypeRe", R"re(^\s*type\s+([A-Za-z_]\w*)\s+(?:struct|interface|func|map|\[\]|[A-Za-z*]))re"},
      {"jsFunctionRe",
       R"re(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)\s*\()re"},
      {"jsClassRe", R"re(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][\w$]*))re"},
      {"jsArrowRe",
       R"re(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*(?::[^=]+)?=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][\w$]*)\s*=>)re"},
      {"jsFunctionExprRe",
       R"re(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*(?:async\s+)?function\b)re"},
      {"jsConstantRe", R"re(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Z][A-Z0-9_]{2,})\s*=)re"},
      {"jsPropertyFuncRe", R"re(^\s*([A-Za-z_$][\w$]*)\s*:\s*(?:async\s*)?(?:\([^)]*\)\s*=>|function\b))re"},
      {"jsMethodRe",
       R"re(^\s*(?:public\s+|private\s+|protected\s+|static\s+|async\s+|get\s+|set\s+)*([A-Za-z_$][\w$]*)\s*\([^)]*\)\s*(?::\s*[^{]+)?\{\s*$)re"},
      {"pyRubyDefRe", R"re(^\s*(?:async\s+)?def\s+(?:self\.)?([A-Za-z_]\w*[?!=]?))re"},
      {"rubyClassRe", R"re(^\s*(?:class|module)\s+([A-Z]\w*))re"},
      {"typeDeclRe",
       R"re(^\s*(?:(?:public|private|protected|internal|static|final|abstract|sealed|open|data|pub(?:\([^)]*\))?)\s+)*(?:class|interface|enum|record|struct|trait|protocol|extension|object)\s+([A-Za-z_]\w*))re"},
      {"javaMethodRe",
       R"re(^\s*(?:(?:public|private|protected|static|final|synchronized|abstract|native|default|override)\s+)+(?:<[^>]+>\s+)?[\w<>\[\],.? ]+?\s+([A-Za-z_]\w*)\s*\([^;]*$)re"},
      {"funcKeywordRe",
       R"re(^\s*(?:(?:public|private|internal|override|open|suspend|inline|static|pub(?:\([^)]*\))?|async|unsafe|mutating)\s+)*(?:func|fun|fn)\s+(?:<[^>]+>\s*)?(?:[A-Za-z_]\w*\.)?([A-Za-z_]\w*))re"},
      {"shellFuncRe", R"re(^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)\s*\{)re"},

      {"identRe", R"re([A-Za-z_$][\w$]*)re"},

      {"ownerNameRe", R"re(^([A-Za-z0-9][\w.-]*)\s*/\s*([A-Za-z0-9][\w.-]*)$)re"},
      {"ownerNameInTextRe", R"re(\b[A-Za-z0-9][\w.-]*\s?/\s?[A-Za-z0-9][\w.-]*\b)re"},
      {"githubRemoteRe", R"re(github\.com[:/]([^/\s]+)/([^/\s]+?)(?:\.git)?\s*$)re"},

      {"showMeRe",
       R"re((?i)^(?:(?:hey|ok|okay|so|and|now|pellora)[,!.]?\s+)*(?:(?:can|could|would|will) you\s+)?(?:please\s+)?(?:show me|bring up|pull up|put up|open up|open|show|let me see|let's see|let'?s look at|i want to see|(?:give me |go into )?(?:a bit |a little |some )?more (?:detail|details|depth) (?:on|about|into|of)|more on|go deeper (?:on|into)|zoom in on|take me to|go to|jump to)\s+)re"},
      {"codeWordsRe",
       R"re((?i)^(?:the\s+)?(?:code|source|implementation|definition|lines?)\s+(?:for|of|in|behind)\s+|\s+(?:code|source|implementation|definition)$|\s+(?:of|in|from)\s+(?:that|this|it|there)$|^(?:that|this)\s+)re"},
      {"spokenLineRangeRe", "(?i)\\blines?\\s+(\\d{1,6})(?:\\s*(?:to|-|\u2013|through|thru|and)\\s*(\\d{1,6}))?"},
      {"identifierShapeRe", R"re([a-z][A-Z]|_|\(\)|\.\w+\()re"},
      {"pathShapeRe", R"re([\w.-]*/[\w./-]+|[\w-][\w.-]*\.[A-Za-z][A-Za-z0-9]{0,5}\b)re"},
      {"fileWordRe", R"re((?i)\bfile\b)re"},

      {"overviewRe",
       R"re((?i)lay of the land|\boverview\b|\barchitecture\b|\bhigh[- ]level\b|(tour|walkthrough|rundown) of (the |this |that )?(whole |entire )?(repo|repository|codebase|code base|project|code)\b|how (is|'s) (the |this )?(repo|repository|codebase|code base|project|code) (laid out|organi[sz]ed|structured|put together)|(through|around|explain) (the |this )?(whole |entire )?(repo|repository|codebase|code base)\b|where things live)re"},
      {"prWordRe", R"re((?i)\b(pull request|pr|p\.r\.|merge request)\b)re"},
      {"prNumberRe", R"re((?i)\b(?:pull request|pr|p\.r\.|pull|number)\s*(?:number\s*)?#?\s*(\d{1,6})\b|#\s*(\d{1,6})\b)re"},
      {"ownerNamePRRe", R"re(\b([A-Za-z0-9][\w.-]*)/([A-Za-z0-9][\w.-]*)\s*(?:pull request|pr|#|pull)?\s*#?\s*(\d{1,6})\b)re"},
      {"reviewNumberRe", R"re((?i)\b(?:review|walk me through|go over|look at|through)\b[^0-9]{0,40}?\b(\d{2,6})\b)re"},
      {"sessionWordRe", R"re((?i)\bsession\b)re"},
      {"changeWordRe", R"re((?i)\b(chang|did|done|built|wrote|written|made|work|edit|touch|commit))re"},
      {"sessionNameRe", R"re((?i)\b(?:the\s+)?([\w.-]+(?:\s+(?:\d+|one|two|three|four))?)\s+session\b)re"},
      {"todayRe", R"re((?i)\btoday\b|this morning|this afternoon|tonight)re"},
      {"branchPhraseRe", R"re((?i)\bbranch\s+([\w./-]+)|\b([\w./-]+[-/][\w./-]+)\s+branch\b)re"},
      {"branchShapeRe", R"re(\b[\w.]+(?:[-/][\w.]+)+)re"},
      {"walkWakeRe",
       R"re((?i)^(?:(?:hey|ok|okay|so|right|now|pellora|please|and)[,!.]?\s+)*(?:(?:can|could|would|will) you\s+)?(?:please\s+)?(?:(?:walk|take|talk|run|step) me (?:through|over)|give me (?:a |the )?(?:tour|walkthrough|walk-through|rundown|run-down|explanation) of|explain(?: to me)?|show me(?: around)?|tell me(?: about)?|teach me|help me understand|i want to understand|review|go over|go through|look at|let'?s look at|let'?s go through)?\s*)re"},
      {"howQuestionRe",
       R"re((?i)^(?:how (?:does|do|is|are|did|would|will)\s+(.+?)\s+(?:work|works|function|happen|get done|get made|run|fit together)\b|how (?:does|do|is|are)\s+(.+)$|what happens (?:when|if|after|before)\s+(.+)|what (?:does|do)\s+(.+?)\s+do\b))re"},

      {"mentionedNameRe",
       R"re(`([^`]+)`|\b[A-Za-z_$][\w$]*(?:[._][\w$]+)+\b|\b[a-z]+[A-Z][\w$]*\b|\b[A-Za-z_$][\w$]*\(\))re"},
      {"defMarkerRe", R"re(^d:\s*(.+)$)re"},
      {"wordMarkerRe",
       R"re(\[\[\s*w:([^\[\]]{1,110}?)\s*\]\](\s*)([,.;:!?]|$|(?:to|with|and|then|for|in|on|from|is|are|which|that)\b))re"},
      {"lineMarkerRe", R"re(^L(\d+)(?:\s*-\s*L?(\d+))?$)re"},
      {"anyMarkerRe", R"re(\[\[[^\[\]]*\]\])re"},
      {"markerRe", R"re(\[\[\s*([^\[\]]{1,120}?)\s*\]\])re"},
      {"spokenLinesRe",
       R"re((?i),?\s*\b(?:at|on|in|from)\s+lines?\s+\d+(?:\s*(?:to|through|and|-)\s*\d+)?\b|\blines?\s+\d+(?:\s*(?:to|through|and|-)\s*\d+)?\s*)re"},
      {"hunkHeaderRe", R"re(^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@)re"},
      {"entryPointRe",
       R"re((^|/)(main\.(go|rs|py|swift|kt|java|c|ts|js)|index\.(ts|tsx|js|mjs)|app\.(ts|tsx|js|py|rb)|server\.(ts|js|py|go)|cli\.(ts|js|py)|__main__\.py|App\.swift|worker\.(ts|js)|application\.rb|routes\.rb)$)re"},
      {"markdownRe", R"re((?m)^#+\s*|\*\*|__|`|<!--.*?-->|^\s*[-*]\s+\[[ xX]\]\s*|\r)re"},
      {"partialGistRe", R"re(\{\s*"gist"\s*:\s*"((?:[^"\\]|\\.)*)")re"},
      {"callRe", R"re(((?:[A-Za-z_$][\w$]*\s*\??\.\s*)*)([A-Za-z_$][\w$]*)\s*\()re"},

      {"kindWordsRe",
       R"re((?i)\b(function|func|method|class|module|file|folder|directory|package|component|helper|script|struct|type|constant|hook|endpoint|route|handler)\b)re"},
      {"trailingVerbRe", R"re((?i)\s+(?:works?|is done|is implemented|is built|in (?:this|the) (?:repo|codebase|project))$)re"},
      {"leadingArticleRe", R"re((?i)^(?:the|a|an|our|its|their|this|that)\s+)re"},
      {"codeShapeRe", R"re([a-z][A-Z]|_|\(\))re"},
  };
  return kTexts;
}

// Splits a literal into words, so the tables can be written as running text. A word listed twice
// is stored once. Case is kept, so look-ups are case-sensitive, and the transparent comparator
// lets a string_view be looked up without building a string.
std::set<std::string, std::less<>> walkWordSet(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (std::string& w : base::Fields(text)) out.insert(std::move(w));
  return out;
}

// The outcome of one build. When failure is set, the build stopped before filling anything: the
// pattern members are null and the word tables empty, so failure must be checked before either is
// used.
struct Built {
  Patterns patterns;
  Words words;
  std::optional<base::Error> failure;
};

// Compiles first and fills afterwards, so a bad pattern leaves no half-filled tables. The raw
// pointers stored in patterns stay valid when the result is moved out, because moving a unique_ptr
// does not move the object it owns.
Built buildWalkTables() {
  Built b;
  auto compiled = compileNamed(walkPatternTexts());
  if (!compiled) {
    b.failure = compiled.error();
    return b;
  }
  std::vector<std::unique_ptr<re2::RE2>>& re = *compiled;
  Patterns& p = b.patterns;
  // Entry i receives the pattern compiled from entry i of walkPatternTexts. Swapping two entries
  // here would still compile and still pass the size check, but would bind each of the two members
  // to the other's pattern.
  std::unique_ptr<re2::RE2>* slots[] = {
      &p.goFuncRe,        &p.goTypeRe,        &p.jsFunctionRe,      &p.jsClassRe,         &p.jsArrowRe,
      &p.jsFunctionExprRe, &p.jsConstantRe,   &p.jsPropertyFuncRe,  &p.jsMethodRe,        &p.pyRubyDefRe,
      &p.rubyClassRe,     &p.typeDeclRe,      &p.javaMethodRe,      &p.funcKeywordRe,     &p.shellFuncRe,
      &p.identRe,         &p.ownerNameRe,     &p.ownerNameInTextRe, &p.githubRemoteRe,    &p.showMeRe,
      &p.codeWordsRe,     &p.spokenLineRangeRe, &p.identifierShapeRe, &p.pathShapeRe,     &p.fileWordRe,
      &p.overviewRe,      &p.prWordRe,        &p.prNumberRe,        &p.ownerNamePRRe,     &p.reviewNumberRe,
      &p.sessionWordRe,   &p.changeWordRe,    &p.sessionNameRe,     &p.todayRe,           &p.branchPhraseRe,
      &p.branchShapeRe,   &p.walkWakeRe,      &p.howQuestionRe,     &p.mentionedNameRe,   &p.defMarkerRe,
      &p.wordMarkerRe,    &p.lineMarkerRe,    &p.anyMarkerRe,       &p.markerRe,          &p.spokenLinesRe,
      &p.hunkHeaderRe,    &p.entryPointRe,    &p.markdownRe,        &p.partialGistRe,     &p.callRe,
      &p.kindWordsRe,     &p.trailingVerbRe,  &p.leadingArticleRe,  &p.codeShapeRe,
  };
  // Counts the slots only. The loop below runs over the compiled list, so walkPatternTexts must
  // have the same 54 entries; a new pattern needs a line in both lists and a new number here.
  static_assert(std::size(slots) == 54);
  for (std::size_t i = 0; i < re.size(); ++i) {
    *slots[i] = std::move(re[i]);
    // The first fifty are listed by name; the last four, kindWordsRe to codeShapeRe, are left out,
    // so a pattern meant for this list must go before them and the bound must grow. The names are
    // views into string literals and stay valid for the whole run.
    if (i < 50) p.all.emplace_back(walkPatternTexts()[i].first, slots[i]->get());
  }
  // Has to follow the loop above, since the slots are null until then. It takes the first fifteen
  // slots, so the definition patterns must stay at the front of both lists, in the order they are
  // to be tried.
  for (std::size_t i = 0; i < p.definitionPatterns.size(); ++i) p.definitionPatterns[i] = slots[i]->get();

  Words& w = b.words;
  // Needed because some definition patterns also fit control statements: jsMethodRe matches "if
  // (ready) {" and captures "if" as the name.
  w.controlWords = walkWordSet("if for while switch catch return function else do try new await typeof with");
  // Words of several languages share one set, and case matters: "string" and "String" are separate
  // entries, as are "none"-like forms such as "nil", "null" and "None".
  w.codeKeywords = walkWordSet(
      "if else for while do switch case default break continue return function func def class module end const "
      "let var new this self super true false null nil undefined None True False await async import export from "
      "package public private protected static final void int long bool boolean string String Object type "
      "interface struct enum try catch finally throw throws raise rescue ensure begin yield lambda proc require "
      "include extends implements in of is not and or typeof instanceof delete go defer chan map range select "
      "fallthrough goto println print printf console log err error Error ctx context fmt strings len cap make "
      "append byte rune float64 elif pass with as assert global nonlocal unless until then when puts attr_reader "
      "attr_accessor private_constant override val fun object companion data sealed open internal inline suspend "
      "Integer List Map Set Array Promise JSON Math Date Number Boolean Symbol RegExp process require_relative "
      "alias");
  // The empty key makes a request that gives no state mean open pull requests. A state outside
  // these seven keys, such as "draft", is simply absent, so look it up with find or contains
  // before using the value.
  w.prStates = {{"", "open"},     {"open", "open"}, {"opened", "open"}, {"closed", "closed"},
                {"merged", "merged"}, {"all", "all"},   {"any", "all"}};
  // Lower case only, so a word has to be lower-cased before the look-up.
  w.userWords = walkWordSet("me mine my i myself tavi @me");
  w.vagueNouns = walkWordSet("part bit piece section lines line function method file thing where place one stuff");
  // The same four number words that sessionNameRe accepts after a name, as in "ledger two
  // session"; extend both together.
  w.numberWords = {{"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}};
  // contentWords looks words up here after lower-casing them and cutting a final "'s", so "let's"
  // is found as "let". It drops words under three bytes by itself, so short entries such as "me"
  // and "pr" make no difference there.
  w.stopWords = walkWordSet(
      "the and for with that this what when where which who how does did do work works working walk through "
      "take talk give tour about from into onto over under then than they them their there here have has had you "
      "your yours our ours can could would should will please show tell explain review pull request pr merge "
      "session change changed changes today code repo repository project codebase let lets look happen happens "
      "get gets got made make makes use uses used new old one way thing things just also its it's out all any "
      "some land lay overview whole entire bit little quick quickly me us we are was were been being not but");
  // Written without the final dot, which is how mentionedNameRe captures "e.g." from a text: its
  // match ends at the last word character and gives "e.g".
  w.draftAbbreviations = {"e.g", "i.e", "etc"};
  return b;
}

const Built& builtWalkTables() {
  // The language runs this initialiser once, even when several threads arrive together; the others
  // wait for it. A failed build is kept as well, so later calls see the same failure and nothing
  // is compiled again.
  static const Built kBuilt = buildWalkTables();
  return kBuilt;
}

// The gate in front of both accessors: past this point every pattern member is set and the word
// tables are filled.
const Built& usableWalkTables() {
  const Built& b = builtWalkTables();
  if (b.failure) {
    base::Logf("%s", b.failure->Message());
    std::abort();
  }
  return b;
}

}  // namespace

// Results come back in input order, which buildWalkTables relies on to match them to its slots. On
// a failure the patterns compiled so far are destroyed and only the error is returned. An empty
// list gives an empty result.
base::Result<std::vector<std::unique_ptr<re2::RE2>>> compileNamed(
    const std::vector<std::pair<std::string_view, std::string_view>>& named) {
  std::vector<std::unique_ptr<re2::RE2>> out;
  out.reserve(named.size());
  re2::RE2::Options options;
  // RE2 would otherwise write its own log line for a bad pattern; here the error text travels in
  // the returned failure.
  options.set_log_errors(false);
  for (const auto& [name, text] : named) {
    // The length is passed along because a string_view need not end in a null character.
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
    if (!re->ok()) return base::Fail(base::Sprintf("walk: pattern %s does not compile: %s", name, re->error()));
    out.push_back(std::move(re));
  }
  return out;
}

const Patterns& patterns() { return usableWalkTables().patterns; }
// Shares the build with patterns(), so a pattern that does not compile makes this abort too,
// although the word tables use no pattern.
const Words& words() { return usableWalkTables().words; }

base::Status compilePatterns() {
  // Goes to builtWalkTables directly, past the check that aborts, so that the caller gets the
  // failure as a value. After a success, later calls to patterns() and words() reuse this build.
  const Built& b = builtWalkTables();
  if (b.failure) return base::Fail(*b.failure);
  return {};
}

// The returned pieces point into text and copy nothing, so the text must outlive them. No match
// gives an empty list.
std::vector<std::vector<re2::StringPiece>> allSubmatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::vector<re2::StringPiece>> out;
  const re2::StringPiece all(text.data(), text.size());
  // One more than the pattern's own groups, for the whole match at index 0.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::size_t pos = 0;
  // The bound includes the end of the text, so an empty match there is still found, for example by
  // a pattern that matches only at $.
  while (pos <= text.size()) {
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
    // Searches the full text from pos rather than a shortened copy, so ^ and \b still see what
    // stands before pos. A pattern anchored at the start therefore cannot match again further on.
    if (!re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.push_back(std::move(groups));
    // An empty match would leave pos where it is and loop forever, so it moves on by one byte.
    // With a* on "baa": an empty match at 0 moves pos to 1, "aa" moves it to 3, an empty match at
    // 3 moves it to 4, and the loop ends with three matches.
    pos = end > start ? end : end + 1;
  }
  return out;
}

// The views point into text, as those of allSubmatches do, and must not outlive it.
std::vector<std::string_view> allMatches(const re2::RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& m : allSubmatches(re, text)) out.emplace_back(m[0].data(), m[0].size());
  return out;
}

bool Finds(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace pellora::walk
