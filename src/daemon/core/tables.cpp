/*
 * Builds the constant tables the daemon matches text against, namely compiled patterns, word sets
 * and small lookup maps, and shares one copy with the whole process. Sources are gathered first,
 * buildTables turns them into a single Tables or an error, and initTables publishes the result
 * once under a lock. After that, tables() hands out the same object without locking, and builds it
 * itself if nobody has done so yet. An explicit initTables reports a bad source as a status, while
 * a failure met inside tables() ends the process. The mute grammar stands apart: it is built on
 * its first read and has its own build counter.
 */
#include "daemon/core/tables.h"

#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/once.h"
#include "base/strings.h"
#include "daemon/attendance/mute_phrases.h"
#include "daemon/call/learn.h"
#include "daemon/routing/classify_reply_words.h"
#include "daemon/walk/walk_tools.h"
#include "protocol/uploads.h"

namespace pellora::daemon {

// The special members are defaulted here, where re2/re2.h is included and RE2 is a complete type,
// which destroying an owned RE2 requires.
Tables::Tables() = default;
Tables::Tables(Tables&&) noexcept = default;
Tables& Tables::operator=(Tables&&) noexcept = default;
Tables::~Tables() = default;

namespace {

// Every pattern, in compile order. Sources are exactly as compiled; 31 to 38
// are the flow-control phrases, tried in this order.
const std::vector<PatternSource>& patternSources() {
  // A row is number, name, source and the Tables member that receives the compiled pattern. The
  // flow rows have a null member and an action instead. They are anchored at both ends and have no
  // (?i), so they match only a whole phrase in lower case: "skip this" gives "next", "skip this
  // chapter" gives "skip", and "next chapter please" matches none of them. RE2 has no lookahead or
  // backreferences; a source that uses them fails to compile, and that fails the whole build.
  static const std::vector<PatternSource> kSources = {
      {1, "agyNavigateHintRe", R"re(^\s*↑/↓ Navigate\b)re", &Tables::agyNavigateHintRe},
      {2, "agyRuleRe", R"re(^─{8,}$)re", &Tables::agyRuleRe},
      {3, "agyOptionRe", R"re(^\s*>?\s*(\d+)\.\s+(.*)$)re", &Tables::agyOptionRe},
      {4, "agyQuestionHeadRe", R"re(^Question \d+/\d+:\s*)re", &Tables::agyQuestionHeadRe},
      {5, "agyCheckboxRe", R"re(^\[[ x]\]\s*)re", &Tables::agyCheckboxRe},
      {6, "agySpinnerRe", R"re(^[\x{2800}-\x{28FF}]\s+\S)re", &Tables::agySpinnerRe},
      {7, "agyPopupHintRe", R"re((?i)\benter Select\s*·\s*tab Complete\b)re", &Tables::agyPopupHintRe},
      {8, "agyPopupRowRe", R"re(^(>| ) (\S.*?)(?:\s{2,}\S.*)?$)re", &Tables::agyPopupRowRe},
      {9, "agyNoMatchesRe", R"re(^\s*No matches\s*$)re", &Tables::agyNoMatchesRe},
      {10, "agyFooterRe", R"re((?i)^(\? for shortcuts|esc to cancel)\b|^\s{20,}\S)re", &Tables::agyFooterRe},
      {11, "agyCommandErrorRe", R"re(^⎿\s+((?i:error):|Usage:|Invalid\b|Unknown\b))re", &Tables::agyCommandErrorRe},
      {12, "agyKeyHintRe", R"re((?i)\besc\b|↑/↓|←/→)re", &Tables::agyKeyHintRe},
      {13, "agyCancelHintRe", R"re((?i)^esc to cancel\b)re", &Tables::agyCancelHintRe},
      {14, "agyQueuedHintRe", R"re((?i)\bpress up to edit queued\b)re", &Tables::agyQueuedHintRe},
      {15, "agyGutterRe", R"re(^\s*┃\s?)re", &Tables::agyGutterRe},
      {16, "agySubagentApprovalRe", R"re(^(.+?) needs approval for (\S+)\s*(?:─+)?\s*(.*?)\s*ctrl\+k approve\b)re", &Tables::agySubagentApprovalRe},
      {17, "agyToolCallRe", R"re(^●\s*(\S+?)\((.*)\)\s*$)re", &Tables::agyToolCallRe},
      {18, "catchUpRequestRe", R"re((?i)left off|work on next|what('s| is) next|catch (me )?up|where (were|are) we|loose ends|been a while|what should (we|i) (do|work|tackle)|what('s| is) left|up to speed|pick (this|it|back) up)re", &Tables::catchUpRequestRe},
      {19, "catchUpNextRe", R"re((?i)(work on|tackle|do|focus on) next|what should (we|i) (do|work|focus|tackle))re", &Tables::catchUpNextRe},
      {20, "catchUpMoreRe", R"re((?i)(more|detail|deeper|expand|explain|about)\b.*\b(first|second|third|fourth|1st|2nd|3rd|4th|last|top)\b)re", &Tables::catchUpMoreRe},
      {21, "clearBacklogRe", R"re(^(?:clear|dismiss|clear out|wipe|empty)(?: out)?(?: all)?(?: of)?(?: (?:my|the|them|those))? ?(?:briefings?|waiting briefings|backlog|everything(?: (?:that'?s )?waiting)?|what'?s waiting|it all|them all|all(?: of them)?|the lot)$|^(?:mark|count) (?:them|everything|all(?: of them)?|my briefings|the briefings) (?:all )?(?:as )?(?:heard|read|done)$)re", &Tables::clearBacklogRe},
      {22, "codexShellWrapperRe", R"re(^\S*/(?:ba|z|fi)?sh -lc '([^']*)'$)re", &Tables::codexShellWrapperRe},
      {23, "codexOptionRe", R"re(^›\s+\d+\.\s)re", &Tables::codexOptionRe},
      {24, "codexConfirmRe", R"re((?i)\bpress enter to confirm\b|\besc to go back\b)re", &Tables::codexConfirmRe},
      {25, "codexWorkingRe", R"re(^\S\s.*\(\s*\d+[^)]*\besc to interrupt\))re", &Tables::codexWorkingRe},
      {26, "codexSuggestionRe", R"re(^  (/\S+)(?:\s{2,}\S.*)?$)re", &Tables::codexSuggestionRe},
      {27, "codexMentionRe", R"re((?i)\bpress enter to insert\b)re", &Tables::codexMentionRe},
      {28, "codexCommandErrorRe", R"re((?i)\bunrecognized command\b|\bis disabled while a task is in progress\b|^\W*usage: /)re", &Tables::codexCommandErrorRe},
      {29, "codexJoinedRowRe", R"re(^›.*?(  (?:/\S+\s{2,}\S|\S[^·]* · ).*)$)re", &Tables::codexJoinedRowRe},
      {30, "codexFooterRe", R"re((?i)^  \S.*\s·\s|^  (\? for shortcuts|tab to |esc |ctrl |enter to |press ))re", &Tables::codexFooterRe},
      {31, "flowCommands[resume]", R"re(^(carry on|go on|continue|keep going|resume|go ahead|on we go|where were we|back to (the|it|the tour)|you can (carry on|continue|go on)|ok(ay)? (carry on|continue|go on))$)re", nullptr, "resume"},
      {32, "flowCommands[skip]", R"re(^(skip (this|the|that) (chapter|section|part)|next chapter|skip ahead a chapter)$)re", nullptr, "skip"},
      {33, "flowCommands[next]", R"re(^(next|next (stop|one|bit)|move on|skip (this|that)( stop)?|skip it)$)re", nullptr, "next"},
      {34, "flowCommands[back]", R"re(^(go back|back|back up|previous|previous stop|go back (a|one) stop|back (a|one) stop|last stop|the stop before)$)re", nullptr, "back"},
      {35, "flowCommands[slower]", R"re(^((a (bit|little) )?slower|slow down|(speak|talk|go) (a (bit|little) )?slower|more slowly)$)re", nullptr, "slower"},
      {36, "flowCommands[faster]", R"re(^((a (bit|little) )?faster|speed up|(speak|talk|go) (a (bit|little) )?faster|quicker)$)re", nullptr, "faster"},
      {37, "flowCommands[stop]", R"re(^(stop|stop (the|this) (tour|walkthrough)|that'?s enough( for now)?|enough|end (the|this) (tour|walkthrough)|we'?re done|that'?ll do)$)re", nullptr, "stop"},
      {38, "flowCommands[pause]", R"re(^(pause|wait|hold on|hang on|one (sec|second|moment)|just a (sec|second|moment))$)re", nullptr, "pause"},
      {39, "commandFillers", R"re(^(ok(ay)?|alright|all right|right|got it|great|thanks|thank you|cool|pellora|please|so|and)\b[ ,.]*)re", &Tables::commandFillers},
      {40, "learnIssueURLRe", R"re(https://\S+/issues/(\d+))re", &Tables::learnIssueURLRe},
      {41, "satelliteHostRe", R"re(^[a-z0-9][a-z0-9-]{0,31}$)re", &Tables::satelliteHostRe},
      {42, "walkRepoPattern", R"re(\b[A-Za-z0-9][\w.-]*/[A-Za-z0-9][\w.-]*\b)re", &Tables::walkRepoPattern},
      {43, "walkNumberPattern", R"re(#\s*(\d{1,6})\b|\b(\d{1,6})\b)re", &Tables::walkNumberPattern},
      {44, "panelScrollArrowRe", R"re((^|\s{2})\s*[↑↓]$)re", &Tables::panelScrollArrowRe},
      {45, "panelKeyHintRe", R"re((?i)\besc to \w+|^[↑↓←→]\s.*·.*\bto\b)re", &Tables::panelKeyHintRe},
      {46, "panelTableRowRe", R"re(^\S+(?: \S+)?(?:\s{2,}\S+(?: \S+)?){2,}$)re", &Tables::panelTableRowRe},
      {47, "progressLineRe", R"re((?im)^[^\pL\pN]*(loading|scanning|fetching|calculating|computing|checking)\b[^\n]*…\s*$)re", &Tables::progressLineRe},
      {48, "peerFromPattern", R"re(peer claims name:\s*([^)]*?)\s*\))re", &Tables::peerFromPattern},
      {49, "peerFullBodyPattern", R"re(\s*\[[^\]]*full body will be delivered[^\]]*\]\s*$)re", &Tables::peerFullBodyPattern},
      {50, "optionNumberPattern", R"re(^\d+[.)]\s*)re", &Tables::optionNumberPattern},
      {51, "negativeAnswerPattern", R"re((?i)^(?:no\b|nope\b|nah\b|not\b|don'?t\b|do not\b|never\b|cancel\b|deny\b|refuse\b|reject\b|decline\b|hold off\b|wait\b|later\b|leave (?:it|them|that)\b|keep (?:it|them) as\b|stop(?: it)?$|skip(?: it| this| that)?$)|\b(?:not yet|not now|when i'?m (?:away|back|gone|free)|tomorrow|for later)\b)re", &Tables::negativeAnswerPattern},
      {52, "optionOrdinalPattern", R"re(^(?:the )?(first|second|third|fourth|last)(?: one| option| answer)?$|^(?:option|answer|number) (one|two|three|four|1|2|3|4)$)re", &Tables::optionOrdinalPattern},
      {53, "steerSkipRE", R"re(^(?:skip|drop|ignore|forget(?: about)?|pass on|leave|save|park|no|not|no more|hold)(?: all)?(?: of)?(?: the)? (.+?)(?: ones?| stuff| bits| for (?:now|later)| till later| until later| then)*$)re", &Tables::steerSkipRE},
      {54, "steerOnlyRE", R"re(^(?:just|only)(?: play| do| hear| give me| tell me| want)?(?: the)? (.+?)(?: ones?| stuff| then| for now| please)*$|^(?:play|do|give me|tell me|i want) (?:just|only)(?: the)? (.+?)(?: ones?| stuff| then| for now)*$)re", &Tables::steerOnlyRE},
      {55, "steerMoreRE", R"re(^(?:tell me more(?: about (?:that|this|it|that one|this one))?|more(?: on| about)? (?:that|this|it)|more|say more|go on about (?:that|it)|what else did it say|(?:the |play the |play it in |play that in |in )?(?:full|long|whole)(?: version| one| thing| briefing| of it)?|the long one|more detail|more details|the whole thing)$)re", &Tables::steerMoreRE},
      {56, "steerEnoughRE", R"re(^(?:that'?s enough(?: for now)?|enough(?: for now)?|that'?ll do(?: for now)?|that'?s all for now|that'?s it for now|we'?re done(?: for now)?|i'?m done(?: for now)?|let'?s stop there|leave the rest|save the rest(?: for later)?|the rest can wait|skip the rest)$)re", &Tables::steerEnoughRE},
      {57, "targetNoiseRE", R"re(^(?:the |all the |all |of the |from |from the )+|(?: ones?| stuff| bits| briefings?| items?| session| sessions|'s)+$)re", &Tables::targetNoiseRE},
      {58, "rollupWhatsWaitingRe", R"re(^(what'?s|what is|anything) (waiting|waiting for me|new)$|^what did i miss$|^(play|read) (me )?(my|the) briefings$|^(catch me up|brief me)$|^what have i got$)re", &Tables::rollupWhatsWaitingRe},
      {59, "colourRe", R"re(^#[0-9a-fA-F]{6}$)re", &Tables::colourRe},
      {60, "rollupRestRe", R"re(^(catch me up on|play|tell me|go through|read me|give me) (the rest|the others|everything else|the rest of them|all of them|everything)$|^(the rest|all of them)$)re", &Tables::rollupRestRe},
      {61, "offerYesRe", R"re(^(yes|yeah|yep|sure|ok|okay|please|go|play them|let'?s hear them|yes please|go for it|let'?s go)$)re", &Tables::offerYesRe},
      {62, "offerNoRe", R"re(^(no|nope|not now|later|no thanks|no thank you|that'?s all|that'?s enough)$)re", &Tables::offerNoRe},
      {63, "newSessionWordsRe", R"re((?i)\b(new|start|another|fresh|spin up|open)\b)re", &Tables::newSessionWordsRe},
      {64, "sentExtensionRe", R"re(^[a-z0-9]{1,10}$)re", &Tables::sentExtensionRe},
      {65, "slashCommandNameRe", R"re(^/[A-Za-z0-9][A-Za-z0-9_.:\-]*$)re", &Tables::slashCommandNameRe},
      {66, "claudeSuggestionRe", R"re(^  (/\S+)(?: \(([^)]*)\))?(\s{2,}|$))re", &Tables::claudeSuggestionRe},
      {67, "claudeContinuationRe", R"re(^\s{8,}\S)re", &Tables::claudeContinuationRe},
      {68, "uploadNameRe", protocol::kUploadNamePattern, &Tables::uploadNameRe},
      {69, "walkRequestRe", R"re((?i)\b(walk|take|talk|step) (me|us) (through|over)\b|\bhow (does|do|is) .{2,80}\b(work|works|done|implemented|handled|built|wired)\b|what happens when|lay of the land|\b(tour|walkthrough|walk-through) of\b|give me a (tour|walkthrough)|\breview\b.{0,60}(#|\bpr\b|pull request|\b\d{2,6}\b)|what did .{1,60}session (change|do|touch|write)|explain how\b|show me how\b)re", &Tables::walkRequestRe},
      {70, "walkPRPattern", R"re(\b[A-Za-z0-9][\w.-]*/[A-Za-z0-9][\w.-]*\s*(?:#|pr|pull request)?\s*#?\d{1,6}\b)re", &Tables::walkPRPattern},
      {71, "walkFlagRe", R"re((?i)^(?:flag|comment on|leave a (?:review )?comment(?: on)?|add a (?:review )?comment(?: on| to)?)\b[\s.,:;]*(.*)$)re", &Tables::walkFlagRe},
      {72, "walkIssueRe", R"re((?i)^(?:make|open|file|create|raise|write up|log) (?:an |a )?(?:github )?issue\b(?:\s+(?:of|for|about|on) (?:that|this|it)\b)?[\s.,:;]*(.*)$)re", &Tables::walkIssueRe},
      {73, "walkRememberRe", R"re((?i)^(?:remember|note|save|make a note of) (?:this|that|it)\b[\s.,:;]*(.*)$|^(?:make a note|take a note|note to self)\b[\s.,:;]*(.*)$)re", &Tables::walkRememberRe},
      {74, "walkAskRe", R"re((?i)^(?:ask|tell|get|have) (?:the|a|that|this|its) (?:coding )?session (?:to )?(.+)$)re", &Tables::walkAskRe},
      {75, "walkApproveRe", R"re((?i)^(?:(?:otherwise|other than that|apart from that)[\s,]+)?(?:it |this |that |the rest |everything else )?(?:all )?looks (?:good|great|fine)(?: to me)?$|^lgtm$|^approve(?: it| this| that| the (?:pr|pull request))?$)re", &Tables::walkApproveRe},
      {76, "walkPostAllRe", R"re((?i)^(?:post|submit|send) (?:them all|all of them|all(?: (?:two|three|four|five|six|seven|eight|\d+))?(?: of them)?|both(?: of them)?|the review|my review|the comments|my comments)$)re", &Tables::walkPostAllRe},
      {77, "walkPostRe", R"re((?i)^(?:post|send|file|submit|approve|start) ?(?:it|that|this|them|the issue|the comment)?(?: now)?$)re", &Tables::walkPostRe},
      {78, "walkEditRe", R"re((?i)^(?:no[\s,]+|actually[\s,]+)*(?:change|make|edit|reword|rewrite) (?:it|that|this|the comment|the text|the issue|the request)(?: to)?(?: say| read)?[\s,:]+(.+)$)re", &Tables::walkEditRe},
      {79, "walkLaterRe", R"re((?i)^(?:later|not yet|not now|keep it|hold it|hold on to it|save it|keep it for (?:later|the review|the end)|save it for (?:later|the review|the end)|with the others|at the end|keep it for now|leave it for (?:now|later|the review))$)re", &Tables::walkLaterRe},
      {80, "walkDiscardRe", R"re((?i)^(?:discard|drop|scrap|delete|bin|forget|cancel|lose)(?: it| that| this| the comment| the issue)?$)re", &Tables::walkDiscardRe},
      {81, "actionFillerRe", R"re((?i)^(?:ok(?:ay)?|alright|all right|right|great|cool|pellora|hey pellora|please|so|and|um|uh)\b[\s,.]*)re", &Tables::actionFillerRe},
      {82, "claudeListedSuggestionRe", R"re(^  (?:❯ |  )(/\S+)(?: \(([^)]*)\))?(\s{2,}|$))re", &Tables::claudeListedSuggestionRe},
  };
  // Built on the first call and kept until exit, so the reference stays good. Some patterns have
  // several alternatives with a capture group each, and the reader must look at all of them: in
  // optionOrdinalPattern "the second one" fills group 1, while "option two" fills group 2 and
  // leaves group 1 empty.
  return kSources;
}

// V is named by the caller, as in mapOf<int>, because it can't be deduced from nested braces. Keys
// should be distinct: emplace keeps the value already stored, so a repeated key would not replace
// the earlier one.
template <class V>
WordMap<V> mapOf(std::initializer_list<std::pair<const char*, V>> entries) {
  WordMap<V> m;
  for (const auto& [key, value] : entries) m.emplace(key, value);
  return m;
}

// Keys are stored exactly as written, with no change of case or spacing, so a lookup must use text
// already brought to the same form.
WordSet setOf(std::initializer_list<const char*> words) { return WordSet(words.begin(), words.end()); }

// The tier vocabulary: each group of phrases targets the same kinds.
WordMap<std::vector<std::string>> tierVocabulary() {
  // The phrase lists are initializer lists, whose backing arrays live only as long as the groups
  // array. They are therefore read inside this function, and what leaves it is a map with its own
  // storage.
  struct Group {
    std::initializer_list<const char*> phrases;
    std::vector<std::string> kinds;
  };
  // A phrase may stand for several kinds: "important" gives decision and question, "urgent" gives
  // those two and snag, and "quiet" gives progress and done. A phrase should appear in one group
  // only, since the first group to add it keeps it.
  const Group groups[] = {
      {{"decision", "decisions"}, {"decision"}},
      {{"question", "questions"}, {"question"}},
      {{"decisions and questions", "questions and decisions", "ones that need me", "ones that want me",
        "things that need me", "what needs me", "what wants me", "important"},
       {"decision", "question"}},
      {{"urgent"}, {"decision", "question", "snag"}},
      {{"snag", "snags", "problem", "problems", "failure", "failures", "errors", "broken",
        "what went wrong"},
       {"snag"}},
      {{"progress", "progress notes", "progress note", "progress updates", "updates", "status updates",
        "news"},
       {"progress"}},
      {{"done", "finished", "completed", "finished work"}, {"done"}},
      {{"progress and done", "quiet"}, {"progress", "done"}},
  };
  // Turns the groups inside out, from kinds with many phrases to one entry per phrase, so a reader
  // needs a single lookup. Each entry gets its own copy of the kinds.
  WordMap<std::vector<std::string>> tiers;
  for (const auto& group : groups) {
    for (const char* phrase : group.phrases) tiers.emplace(phrase, group.kinds);
  }
  return tiers;
}

// The process's tables, published once and never freed: threads may read
// them until the process exits.
std::mutex initMu;
// Null until a build has succeeded, then set once and not changed again. The release store in
// initTables pairs with the acquire loads here, so a thread that sees the pointer also sees the
// finished tables behind it.
std::atomic<const Tables*> published{nullptr};

// Logs the error and leaves at once with status 1. std::_Exit runs no destructors and no exit
// handlers, so other threads still using static objects don't have them torn down underneath them.
// It never returns, which lets tables() and buildMuteGrammar go on as if their result were good.
[[noreturn]] void fatal(const base::Error& err) {
  base::Logf("%v", err);
  std::_Exit(1);
}

}  // namespace

// Gathers the built-in inputs in one value and compiles nothing. Since buildTables takes its
// sources as an argument, a caller can also hand it a different set, for instance one with a
// broken pattern, and look at the error.
TableSources defaultTableSources() {
  TableSources sources;
  sources.patterns = patternSources();
  sources.walkTools = openaiWalkTools();
  sources.replyYes.assign(replyYesPhrases.begin(), replyYesPhrases.end());
  sources.replyNo.assign(replyNoPhrases.begin(), replyNoPhrases.end());
  sources.replyFillers.assign(replyFillerWords.begin(), replyFillerWords.end());
  return sources;
}

// The name is used only in the error text, so it should let a reader find the row. A source that
// doesn't compile comes back as a failed result; nothing here throws or ends the process.
base::Result<Pattern> compilePattern(std::string_view name, std::string_view source) {
  // Case sensitivity stays at RE2's default, so a pattern that accepts either case must say (?i)
  // itself. In the same way ^ and $ mean the ends of the whole text unless the pattern turns on
  // (?m), as number 47 does to match one line of many.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_longest_match(false);  // leftmost-first: the first alternative that matches wins
  options.set_dot_nl(false);         // "." stops at a line break
  options.set_never_nl(false);       // classes such as \s and [^x] may still match one
  // RE2 would otherwise write its own log line for a bad pattern; the reason is returned in the
  // error below instead.
  options.set_log_errors(false);
  // An RE2 can be neither copied nor moved, so it is held by pointer, and the Pattern that takes
  // the pointer can then be moved into its place in the tables.
  auto re = std::make_unique<const RE2>(re2::StringPiece(source.data(), source.size()), options);
  // The constructor reports a bad source only through ok(), so this check must come before any use
  // of the object.
  if (!re->ok()) {
    return base::Fail(base::Errorf("compiling pattern %s `%s`: %s", name, source, re->error()));
  }
  return Pattern(std::move(re));
}

// All or nothing: the first bad pattern or tool definition ends the build, and the half-filled
// Tables is freed on return. It touches none of the published state, so it may be called any
// number of times and the caller owns each result.
base::Result<std::unique_ptr<Tables>> buildTables(const TableSources& sources) {
  auto t = std::make_unique<Tables>();

  for (const auto& p : sources.patterns) {
    // The label joins number and name, so a failure in the third row reads "compiling pattern 3
    // (agyOptionRe)", followed by the source and RE2's reason.
    auto re = compilePattern(base::Sprintf("%d (%s)", p.number, p.name), p.source);
    if (!re) return base::Fail(re.error());
    // The action is tested before the member, so a row that had both would go to the flow list and
    // leave its member unset. Appending keeps the order of the sources, which is the order in
    // which the phrases are tried.
    if (!p.flowAction.empty()) {
      t->flowCommands.push_back(FlowPhrase{std::string(p.flowAction), std::move(*re)});
    } else if (p.member != nullptr) {
      (*t).*p.member = std::move(*re);
    } else {
      // A row with neither an action nor a member is refused, since its pattern would be compiled
      // and then lost.
      return base::Fail(base::Errorf("pattern %d (%s) has nowhere to go", p.number, p.name));
    }
  }

  // 1. Catch-up ordinals: no "last", no numbers spelled out.
  t->catchUpOrdinals = mapOf<int>({{"first", 1}, {"1st", 1}, {"top", 1}, {"second", 2}, {"2nd", 2},
                                   {"third", 3}, {"3rd", 3}, {"fourth", 4}, {"4th", 4}});
  // 2. Generic request words, stored stemmed (none of them changes).
  for (const auto& word : base::Fields(
           "read show tell give hear see say speak play open get make start run list find "
           "let put send take look check report count aloud loud out session agent project screen phone call "
           "someone anyone new last latest current recent me us one")) {
    // Each word goes through learnStem, so a word added to the list can be written in its plain
    // form and is still stored as the stem.
    t->learnVerbs.insert(learnStem(word));
  }
  // 3. Words that never count as content, compared before stemming; the
  // user's name with its possessive and the persona's name among them.
  for (auto& word : base::Fields(
           "a an the to of for and or in on with my me tavi tavis his him he i you your "
           "be able can could should would cannot cant not no it its that this these those from by at as is are was "
           "were do does did doing ability abilities pellora way ways thing things something when what which while "
           "about into out up so just also there their them then than via some any")) {
    // Unlike the verbs above, these are stored unstemmed, so each form needs its own entry: "way"
    // and "ways", "was" and "were". The contractions are written without an apostrophe, as in
    // "cant".
    t->learnStopWords.insert(std::move(word));
  }
  // 4. The mute grammar is built on its first read: muteGrammar().
  // 5 and 6. Mute target words.
  t->muteThisWords = setOf({"this", "it", "that", "thisone", "thatone", "this1", "that1"});
  // Spaces count in these keys. The longer phrases here are stored with them, as in "all of them",
  // while the set above holds run-together forms such as "thisone".
  t->muteAllWords = setOf({"everything", "all", "everyone", "everybody", "all of them", "them all",
                           "all sessions", "all the sessions", "every session"});
  // 7. Realtime prices, dollars per million tokens.
  t->openaiPrices = mapOf<openaiPrice>({
      {"gpt-realtime-2.1", {4.0, 0.4, 24.0, 32.0, 0.4, 64.0}},
      {"gpt-realtime-2.1-mini", {0.6, 0.06, 2.4, 10.0, 0.3, 20.0}},
  });
  // 8. Walkthrough tool names.
  for (std::size_t i = 0; i < sources.walkTools.size(); ++i) {
    const json::Value& tool = sources.walkTools[i];
    // The lookup is made only on an object. For anything else the iterator is the end one, and the
    // test below stops before reading through it.
    auto name = tool.is_object() ? tool.find("name") : tool.end();
    if (!tool.is_object() || name == tool.end() || !name->is_string()) {
      // Counted from 1 for the reader: a fault in the first definition, index 0, is reported as
      // definition 1.
      return base::Fail(base::Errorf("walkthrough tool definition %d has no text \"name\"", i + 1));
    }
    t->walkToolNames.insert(name->get<std::string>());
  }
  // 9. Subjects that mean the walkthrough under way (the empty text among them).
  t->liveWalkSameWords = setOf({"", "it", "that", "the walkthrough", "walkthrough", "the tour",
                                "the walk through", "where we were", "where we left off", "the last one",
                                "the same one", "the code"});
  // 10. What an unpaired app may send while pairing is required. Nothing
  // here answers with session contents or changes the backlog: playing,
  // skipping and stopping the backlog, a session's commands and the answer
  // style are for paired apps.
  t->unpairedMessageTypes =
      setOf({"presence", "heard", "playback", "unplayable", "feed_subscribe", "feed_unsubscribe",
             "scorecard_event", "attention_result", "speech_cancel"});
  // 11. Option ordinals; -1 stands for the last option.
  t->optionOrdinals = mapOf<int>({{"first", 1}, {"one", 1}, {"1", 1}, {"second", 2}, {"two", 2},
                                  {"2", 2}, {"third", 3}, {"three", 3}, {"3", 3}, {"fourth", 4},
                                  {"four", 4}, {"4", 4}, {"last", -1}});
  // 12. The rollup's tier vocabulary.
  t->targetTiers = tierVocabulary();
  // 13. Every word of the yes and no phrases, then the filler words.
  for (const auto* phrases : {&sources.replyYes, &sources.replyNo}) {
    for (auto phrase : *phrases) {
      // Phrases are split, so "not now" would add "not" and "now" as two entries. The set
      // therefore tells only that a word belongs to the vocabulary, not whether it came from a yes
      // or a no.
      for (auto& word : base::Fields(phrase)) t->replyVocabulary.insert(std::move(word));
    }
  }
  // Fillers are added whole, without the split used for the phrases, so one containing a space
  // would stay a single entry.
  for (auto word : sources.replyFillers) t->replyVocabulary.emplace(word);

  return t;
}

// The first successful call wins. Later calls return success without looking at their sources,
// even if those differ. After a failure nothing is published, so a later call may try again.
base::Status initTables(const TableSources& sources) {
  std::lock_guard lock(initMu);
  if (published.load(std::memory_order_acquire) != nullptr) return {};
  // Built while the lock is held, so a second caller arriving now waits and then finds the tables
  // published instead of building its own.
  auto built = buildTables(sources);
  if (!built) return base::Fail(built.error());
  // Ownership is given up here on purpose: from now on the tables belong to the process. The store
  // comes last, when every table is filled, because readers take no lock.
  published.store(built->release(), std::memory_order_release);
  return {};
}

// The early check only saves gathering the default sources again. Two threads may both get past
// it; the check under the lock in the other overload settles which one builds.
base::Status initTables() {
  if (tablesBuilt()) return {};
  return initTables(defaultTableSources());
}

bool tablesBuilt() { return published.load(std::memory_order_acquire) != nullptr; }

// Once published, this costs a single atomic load, and the reference stays valid until the process
// exits. Calling initTables at start-up gives the caller a status to handle; leaving the first
// build to this function turns the same error into an exit.
const Tables& tables() {
  if (const Tables* t = published.load(std::memory_order_acquire)) return *t;
  if (auto st = initTables(); !st) fatal(st.error());
  // Not null here: initTables has succeeded, so either this thread or another one has published
  // the tables.
  return *published.load(std::memory_order_acquire);
}

namespace {

// Counts how often the grammar is built, so that a caller can see whether and how many times that
// work was done.
std::atomic<int> muteBuilds{0};

// The count goes up before the build starts, so it includes an attempt that fails. Such a failure
// ends the process, which is why the function can return a plain value.
mutePhrases buildMuteGrammar() {
  muteBuilds.fetch_add(1);
  auto grammar = newMutePhrases();
  if (!grammar) fatal(grammar.error());
  return std::move(*grammar);
}

}  // namespace

// Kept out of buildTables, so initTables neither pays for the grammar nor reports an error in it;
// a bad grammar shows only when it is first read. The language makes the setup of the static
// pointer thread-safe.
const mutePhrases& muteGrammar() {
  // Never destroyed, like the tables.
  static const auto* grammar = new base::Lazy<mutePhrases>(buildMuteGrammar);
  return grammar->Get();
}

// Stays 0 until something reads muteGrammar(); building the tables doesn't change it.
int muteGrammarBuilds() { return muteBuilds.load(); }

}  // namespace pellora::daemon
