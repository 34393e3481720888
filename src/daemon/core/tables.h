// The daemon's package-wide tables: the compiled patterns of the screen
// parsers and spoken grammars, the ordered flow-control phrases, the fixed
// word maps and the once-only mute grammar. Built once (initTables at
// start-up, or on first use of tables()) and read-only afterwards, so any
// thread reads them without a lock; muteGrammar() is built on its first read,
// once, however many threads ask at the same time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/fwd.h"

namespace re2 {
class RE2;
}

namespace pellora::daemon {

struct mutePhrases;

using Pattern = std::unique_ptr<const re2::RE2>;
// Text-keyed tables are looked up by exact, case-sensitive text; they take
// a std::string_view key without a copy.
using WordSet = std::set<std::string, std::less<>>;
template <class V>
using WordMap = std::map<std::string, V, std::less<>>;

// One row of the flow-control phrase table: the action the phrase names.
struct FlowPhrase {
  std::string action;
  Pattern pattern;
};

// Realtime prices of one model, in US dollars per million tokens.
struct openaiPrice {
  double textIn = 0;
  double textCached = 0;
  double textOut = 0;
  double audioIn = 0;
  double audioCached = 0;
  double audioOut = 0;
};

struct Tables {
  // Antigravity prompt screen: parseAgyPromptScreen
  Pattern agyNavigateHintRe;   // the "↑/↓ Navigate" key-hint line under a prompt
  Pattern agyRuleRe;           // a separator of at least eight "─"
  Pattern agyOptionRe;         // a numbered option, cursor ">" or not (number, text)
  Pattern agyQuestionHeadRe;   // "Question 2/3:" heading of a multi-question prompt
  Pattern agyCheckboxRe;       // "[ ]" or "[x]" at the start of an option

  // Antigravity screen states: agyScreen, agyCommandErrorIn, withoutAgyHint
  Pattern agySpinnerRe;        // a working line behind a braille spinner glyph
  Pattern agyPopupHintRe;      // key hints of the slash-command completion popup
  Pattern agyPopupRowRe;       // a popup row (selection sign, name)
  Pattern agyNoMatchesRe;      // the popup's "No matches" line
  Pattern agyFooterRe;         // a footer line below the input box
  Pattern agyCommandErrorRe;   // the first output line of a failed command
  Pattern agyKeyHintRe;        // esc and arrow-pair hints anywhere in a line
  Pattern agyCancelHintRe;     // "esc to cancel" at the start, while it works
  Pattern agyQueuedHintRe;     // the hint that a typed message is queued

  // Antigravity subagent prompts: parseAgySubagentPrompt
  Pattern agyGutterRe;             // the "┃" gutter in front of a prompt line
  Pattern agySubagentApprovalRe;   // "<agent> needs approval for <tool> ..." (agent, tool, detail)
  Pattern agyToolCallRe;           // "● tool(arguments)" (tool, arguments)

  // Project catch-up requests: prefetchCatchUp
  Pattern catchUpRequestRe;    // asking to be caught up on a project
  Pattern catchUpNextRe;       // asking what to work on next
  Pattern catchUpMoreRe;       // more about the first to fourth, last or top item

  // Clearing the backlog by voice: clearUtterance
  Pattern clearBacklogRe;      // clear the waiting briefings, or count them all heard

  // Codex command display: codexPrompt
  Pattern codexShellWrapperRe;  // "<shell> -lc '<command>'" (the inner command)

  // Codex screen states: codexScreen, codexCommandErrorIn, joinCuts
  Pattern codexOptionRe;        // a numbered option behind "›"
  Pattern codexConfirmRe;       // the hints of an open prompt view
  Pattern codexWorkingRe;       // the working line with "esc to interrupt"
  Pattern codexSuggestionRe;    // a slash-command suggestion row (the command)
  Pattern codexMentionRe;       // the hint of the file-mention popup
  Pattern codexCommandErrorRe;  // the reply of a command that was not accepted
  Pattern codexJoinedRowRe;     // an input line and a suggestion row on one row
  Pattern codexFooterRe;        // footer hint lines below the input

  // Flow control: flowCommand tries these in order on the text as normalised
  // by plainCommand; the first match names the action.
  std::vector<FlowPhrase> flowCommands;

  // Leading fillers of a spoken command: plainCommand, muteWords
  Pattern commandFillers;       // "ok", "so", "pellora", ... in front of a command

  // Learned items filed as issues: learnFileIssue
  Pattern learnIssueURLRe;      // a created GitHub issue's address (its number)

  // Satellite host names: adoptMirrors, handleLink
  Pattern satelliteHostRe;      // 1 to 32 of [a-z0-9-], not starting with "-"

  // Code references in the voice call: liveCodeProjectPlace, liveWalkSubject
  Pattern walkRepoPattern;      // a repository "owner/name"
  Pattern walkNumberPattern;    // a pull-request or issue number, "#" or not

  // Panels read off a pane: moreBelow, withoutIndicators, panelText, readPanel,
  // readCodexOutput, readAgyOutput, readAgyView
  Pattern panelScrollArrowRe;   // a trailing scroll indicator arrow
  Pattern panelKeyHintRe;       // a key-hint line of a panel
  Pattern panelTableRowRe;      // a table row of three or more columns
  Pattern progressLineRe;       // a "Loading…" line, on every line of a text

  // Peer-message dialogs: parsePeerDialog, peerOptionKind
  Pattern peerFromPattern;      // the name a peer claims
  Pattern peerFullBodyPattern;  // the "[... full body will be delivered ...]" note
  Pattern optionNumberPattern;  // an option prefix "1." or "1)"

  // Rollup steering and answering: isNegative, matchOption, rollupUtterance,
  // rollupHost.targets, rollupScene, rollupVoice (and clearUtterance)
  Pattern negativeAnswerPattern;  // a negative or deferring answer
  Pattern optionOrdinalPattern;   // an option by ordinal or number
  Pattern steerSkipRE;            // skipping part of the rollup (what)
  Pattern steerOnlyRE;            // hearing only part of it (what, either order)
  Pattern steerMoreRE;            // the full version of the current briefing
  Pattern steerEnoughRE;          // ending the rollup early
  Pattern targetNoiseRE;          // articles and trailing nouns of a target
  Pattern rollupWhatsWaitingRe;   // asking what is waiting
  Pattern colourRe;               // "#" and six hexadecimal digits
  Pattern rollupRestRe;           // asking for the rest
  Pattern offerYesRe;             // yes to an offer
  Pattern offerNoRe;              // no to an offer (also read by clearUtterance)

  // Starting sessions from an utterance: sendRatherThanStart
  Pattern newSessionWordsRe;    // words that ask for a new session

  // Files sent by an agent: sentExtension
  Pattern sentExtensionRe;      // 1 to 10 lower-case letters or digits

  // Slash commands: parseSlashCommand, codexSessionCommands,
  // agySessionCommands, claudeScreen.firstSuggestion
  Pattern slashCommandNameRe;     // a slash-command name
  Pattern claudeSuggestionRe;     // a suggestion row (command, source, spacing)
  Pattern claudeContinuationRe;   // a continuation line indented 8 or more
  Pattern claudeListedSuggestionRe;  // Claude Code 2.1's rows: "  ❯ /name" highlighted, "    /name"

  // Uploads: pruneUploads, handleUpload, checkVideo
  Pattern uploadNameRe;         // "<digits>-<digits>-<32 hex digits>.<ext>"

  // Walkthroughs: prefetchWalk, liveWalkSubject, liveWalkStart, runWalk,
  // walkActionUtterance, actionText (and rollupAnswerUtterance for the four
  // draft patterns walkPostRe to walkDiscardRe)
  Pattern walkRequestRe;        // a request for a walkthrough
  Pattern walkPRPattern;        // a pull request by repository and number
  Pattern walkFlagRe;           // flag a line or comment on it (the comment)
  Pattern walkIssueRe;          // file a GitHub issue (its text)
  Pattern walkRememberRe;       // note something (the note, either form)
  Pattern walkAskRe;            // ask the coding session (the request)
  Pattern walkApproveRe;        // approve the change under review
  Pattern walkPostAllRe;        // post all drafted comments
  Pattern walkPostRe;           // post, send or start the current draft
  Pattern walkEditRe;           // reword the current draft (the new text)
  Pattern walkLaterRe;          // keep the draft for later
  Pattern walkDiscardRe;        // discard the draft
  Pattern actionFillerRe;       // leading fillers of a walkthrough command

  // Catch-up ordinals ("first", "1st", "top" -> 1 ...): prefetchCatchUp
  WordMap<int> catchUpOrdinals;
  // Learn verb stems and stop words: learnMatch, learnTokens. Empty here;
  // empty until the learn feature fills them.
  WordSet learnVerbs;
  WordSet learnStopWords;
  // Mute targets that mean this session, and every session: muteTargets,
  // muteUtterance. The mute grammar itself is muteGrammar().
  WordSet muteThisWords;
  WordSet muteAllWords;
  // Realtime prices by model: openaiCost
  WordMap<openaiPrice> openaiPrices;
  // The name of every walkthrough tool definition: runOpenAIWalkTool
  WordSet walkToolNames;
  // Subjects that mean the walkthrough already under way: liveWalkStart
  WordSet liveWalkSameWords;
  // Message types an unpaired app may send while pairing is required: mayAct
  WordSet unpairedMessageTypes;
  // Option ordinals ("last" is -1, the last option): matchOption
  WordMap<int> optionOrdinals;
  // The rollup's tier vocabulary, phrase -> briefing kinds: rollupHost.targets
  WordMap<std::vector<std::string>> targetTiers;
  // Every word of the read-back replies: classifyReply
  WordSet replyVocabulary;

  Tables();
  Tables(Tables&&) noexcept;
  Tables& operator=(Tables&&) noexcept;
  ~Tables();
};

// One pattern to compile: `number` gives the compile order and names it in
// errors; the result goes to `member`, or, for a flow-control phrase (when
// `flowAction` is not empty), to a new row of Tables::flowCommands.
struct PatternSource {
  int number = 0;
  std::string_view name;
  std::string_view source;
  Pattern Tables::*member = nullptr;
  std::string_view flowAction;
};

// Everything the tables are built from. defaultTableSources() gives the
// daemon's own; tests build from altered copies.
struct TableSources {
  std::vector<PatternSource> patterns;  // in compile order
  std::vector<json::Value> walkTools;   // as openaiWalkTools() returns them
  std::vector<std::string_view> replyYes;
  std::vector<std::string_view> replyNo;
  std::vector<std::string_view> replyFillers;
};

TableSources defaultTableSources();

// Compiles `source` with the daemon's regular-expression options: RE2
// syntax over UTF-8, leftmost-first, "." not matching a line break, and no
// error logging (a failure is the returned error, naming `name`).
base::Result<Pattern> compilePattern(std::string_view name, std::string_view source);

// Builds every table from `sources`: the patterns in their order, then the
// maps. Fails on the first pattern that does not compile, or on a walk tool
// definition whose "name" is not text.
base::Result<std::unique_ptr<Tables>> buildTables(const TableSources& sources);

// Builds the process's tables from `sources` and publishes them. The
// daemon calls it once at start-up (Daemon::New), before any other part
// runs, and fails to start with its error, which names the pattern; other
// roles never build the tables. Once published, later calls do nothing.
base::Status initTables(const TableSources& sources);
base::Status initTables();  // from defaultTableSources()
// Whether the tables have been published.
bool tablesBuilt();

// The process's tables; built on first use when initTables has not run (a
// failure then ends the process with the error logged).
const Tables& tables();

// The spoken mute grammar, built by newMutePhrases on its first read; later
// and concurrent readers wait for that one build and share its value. A
// failure ends the process with the error logged.
const mutePhrases& muteGrammar();
// How many times muteGrammar() has built the grammar: 0 before its first
// read, 1 ever after (for tests).
int muteGrammarBuilds();

}  // namespace pellora::daemon
