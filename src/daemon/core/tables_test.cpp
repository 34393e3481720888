/*
 * Checks the daemon's tables at three levels: how they are built from their sources, what each
 * group of patterns and maps gives back for sample input, and how the process-wide copies are
 * published. The content tests read one private build of the default sources, which is made on
 * first use and never goes through initTables, while the failure tests alter a fresh copy of the
 * sources and build from that. Pattern cases are data rows that name a Tables field by pointer to
 * member, so one loop can serve many patterns. The last two tests depend on process-wide state
 * that can be built only once, so they run in child processes and report through exit codes.
 */
#include "daemon/core/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <barrier>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "daemon/attendance/mute_phrases.h"
#include "daemon/walk/walk_tools.h"

namespace pellora::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The function-local static makes the build happen once, on the first call from whichever test
// runs first, and the tests then share it read-only. It calls buildTables rather than initTables,
// so running these tests leaves the process's own tables unpublished.
const Tables& built() {
  static const std::unique_ptr<Tables> t = [] {
    auto r = buildTables(defaultTableSources());
    // This is an EXPECT because the lambda returns a value, and a fatal ASSERT can only be used in
    // a function that returns void. The error is read only when the check fails, which is the only
    // time the result holds one.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // A failed build yields empty tables, whose patterns are all null and whose flow list has no
    // rows. The reference returned below is therefore valid even then, and the failure has already
    // been recorded above.
    return r ? std::move(*r) : std::make_unique<Tables>();
  }();
  return *t;
}

// Ties the source list to the struct: 82 sources split into 74 that fill a field and 8 that become
// flow-control rows. Adding a pattern means changing the total here and one of the two parts, and
// giving the new source the next number.
TEST(Tables, EveryPatternCompilesInOrderIntoItsOwnMember) {
  auto sources = defaultTableSources();
  ASSERT_EQ(sources.patterns.size(), 82u);
  // Holds addresses of fields inside the shared build, not pattern texts. Two sources that name
  // the same field give the same address, so the second insert reports false; without this check
  // the later pattern would silently replace the earlier one.
  std::set<const Pattern*> members;  // the fields the sources fill
  int flow = 0;
  for (std::size_t i = 0; i < sources.patterns.size(); ++i) {
    const auto& p = sources.patterns[i];
    // Numbers count from 1 while the index counts from 0, so the source at index 11 must carry
    // number 12. Build errors quote this number.
    EXPECT_EQ(p.number, static_cast<int>(i) + 1);
    // A non-empty action marks a flow-control phrase. Such a source must leave its member null,
    // because its pattern goes to a new row of flowCommands and not to a field.
    if (!p.flowAction.empty()) {
      ++flow;
      EXPECT_EQ(p.member, nullptr);
      continue;
    }
    // Fatal, because the next lines apply this pointer to member to the tables, and a null one
    // must not be followed.
    ASSERT_NE(p.member, nullptr) << p.name;
    EXPECT_TRUE(members.insert(&(built().*p.member)).second) << p.name << " is used twice";
    ASSERT_NE(built().*p.member, nullptr) << p.name;
    EXPECT_TRUE((built().*p.member)->ok()) << p.name;
  }
  // 74 distinct members: every Pattern field of Tables is filled.
  EXPECT_EQ(members.size(), 74u);
  EXPECT_EQ(flow, 8);
  // Checked before the loop below, since that loop would pass without testing anything if the list
  // were empty.
  ASSERT_EQ(built().flowCommands.size(), 8u);
  for (const auto& row : built().flowCommands) ASSERT_NE(row.pattern, nullptr);
}

// Breaks one pattern at a time and expects the build to stop with an error that identifies it. The
// cases cover a field near the start, a flow-control phrase, which is named by its action as
// flowCommands[stop], and a field near the end of the list.
TEST(Tables, ABadPatternFailsTheBuildNamingIt) {
  struct Case {
    std::size_t index;
    const char* source;
    const char* named;
  };
  // The index is zero-based and the expected name one-based, so index 36 is reported as 37. In the
  // raw strings the last parenthesis before the closing quote belongs to the C++ delimiter: the
  // first pattern really ends in an unclosed group, and the second really has one closing
  // parenthesis too many. The third is balanced but uses lookahead, which RE2 does not support.
  const Case cases[] = {
      {11, R"((?i)\besc\b|↑/↓|(←/→)", "12 (agyKeyHintRe)"},
      {36, R"(^(stop|enough)$))", "37 (flowCommands[stop])"},
      {80, R"((?=lookahead)x)", "81 (actionFillerRe)"},  // not RE2 syntax
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps the earlier breakage out. The build fails on the first bad
    // pattern, so a leftover at index 11 would hide the one at index 36.
    auto sources = defaultTableSources();
    sources.patterns[c.index].source = c.source;
    auto r = buildTables(sources);
    ASSERT_FALSE(r.has_value()) << c.named;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.named));
    // The message must also quote the pattern's text, so that a start-up failure can be understood
    // from the log line alone.
    EXPECT_THAT(r.error().Message(), HasSubstr(c.source));
  }
}

// Tries four definitions without a usable name: an object with no name, a name that is a number, a
// name that is null, and a bare string instead of an object. Each must come back as an error from
// the build and not as an exception or an empty entry in the name set.
TEST(Tables, AWalkToolWithoutATextNameFailsTheBuild) {
  const json::Value bad[] = {
      json::Value::object(),
      json::Value{{"name", 5}},
      json::Value{{"type", "function"}, {"name", nullptr}},
      json::Value("walk_start"),
  };
  for (const auto& tool : bad) {
    auto sources = defaultTableSources();
    // Inserting at offset 2 makes the bad definition the third in the list, after two good ones.
    // The message below counts from 1 and so must say 3. The patterns are left as they are, so
    // they compile and the build gets as far as the tools.
    sources.walkTools.insert(sources.walkTools.begin() + 2, tool);
    auto r = buildTables(sources);
    ASSERT_FALSE(r.has_value()) << tool.dump();
    EXPECT_EQ(r.error().Message(), "walkthrough tool definition 3 has no text \"name\"");
  }
}

// The name set is derived from the tool definitions, not kept as a second list. Sixteen
// definitions giving sixteen set entries also proves that no two tools share a name, because a set
// would merge them.
TEST(Tables, WalkToolNamesComeFromTheDefinitions) {
  auto tools = openaiWalkTools();
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools.front()["name"], "find_prs");
  EXPECT_EQ(tools[1]["name"], "show_code");
  EXPECT_EQ(tools.back()["name"], "walk_drop");
  EXPECT_EQ(built().walkToolNames.size(), 16u);
  for (const char* name : {"find_prs", "show_code", "walk_start", "walk_pace", "walk_edit", "walk_drop"}) {
    EXPECT_TRUE(built().walkToolNames.contains(name)) << name;
  }
  // Lookup is by whole name: "walk" is only the beginning of several tool names and must not be
  // found.
  EXPECT_FALSE(built().walkToolNames.contains("walk"));
}

// One row of the match table. The field is named by pointer to member, so a row can be written
// without touching the tables and is resolved against the shared build inside the loop. The text
// is a plain pointer, so whatever it points to has to outlive the loop.
struct MatchCase {
  Pattern Tables::*member;
  const char* text;
  bool matches;
};

// Pairs accepted texts with near misses, so that loosening or tightening a pattern shows up. Many
// misses sit right at a limit: eight rule characters match and seven do not, an extension of ten
// characters is accepted and one of eleven refused, and eight spaces of indent make a continuation
// line where seven do not.
TEST(Tables, PatternsMatchWhatTheirFeaturesLookFor) {
  // Strings at the length limit of a satellite host name: 32 characters are accepted and 33
  // refused. They are named locals, not temporaries, because the rows below keep only their
  // c_str() pointers.
  const std::string s32(32, 'a');
  const std::string s33(33, 'a');
  // Twenty spaces and a letter must read as a footer line, whereas the row with three spaces
  // before "hello" must not.
  const std::string indented20 = std::string(20, ' ') + "x";
  const MatchCase cases[] = {
      // Antigravity prompt screen
      {&Tables::agyNavigateHintRe, "  ↑/↓ Navigate · Enter Select", true},
      {&Tables::agyNavigateHintRe, "↑/↓ Navigates", false},
      {&Tables::agyNavigateHintRe, "x ↑/↓ Navigate", false},
      {&Tables::agyRuleRe, "────────", true},
      {&Tables::agyRuleRe, "───────", false},
      {&Tables::agyRuleRe, "──────── x", false},
      {&Tables::agyQuestionHeadRe, "Question 1/3: Which one?", true},
      {&Tables::agyQuestionHeadRe, "Question 1: Which one?", false},
      {&Tables::agyCheckboxRe, "[x] Tests", true},
      {&Tables::agyCheckboxRe, "[ ] Docs", true},
      {&Tables::agyCheckboxRe, "[X] Docs", false},
      // Antigravity screen states
      {&Tables::agySpinnerRe, "⠋ Working (3s)", true},
      {&Tables::agySpinnerRe, "⣿ Thinking", true},
      {&Tables::agySpinnerRe, "⠋", false},
      {&Tables::agySpinnerRe, "* Working", false},
      {&Tables::agyPopupHintRe, "ENTER select · Tab complete", true},
      {&Tables::agyNoMatchesRe, "  No matches  ", true},
      {&Tables::agyNoMatchesRe, "No matches for /x", false},
      {&Tables::agyFooterRe, "? for shortcuts", true},
      {&Tables::agyFooterRe, "Esc to cancel", true},
      {&Tables::agyFooterRe, indented20.c_str(), true},
      {&Tables::agyFooterRe, "   hello", false},
      {&Tables::agyCommandErrorRe, "⎿  Error: no such command", true},
      {&Tables::agyCommandErrorRe, "⎿ ERROR: failed", true},
      {&Tables::agyCommandErrorRe, "⎿  Usage: /model <name>", true},
      {&Tables::agyCommandErrorRe, "⎿  usage: /model <name>", false},
      {&Tables::agyCommandErrorRe, "⎿Usage: /model", false},
      {&Tables::agyCommandErrorRe, "⎿  Invalid model", true},
      {&Tables::agyCommandErrorRe, "⎿  Invalidated cache", false},
      {&Tables::agyCommandErrorRe, "Error: x", false},
      {&Tables::agyKeyHintRe, "press Esc to go back", true},
      {&Tables::agyKeyHintRe, "←/→ to switch tabs", true},
      {&Tables::agyKeyHintRe, "escape hatch", false},
      {&Tables::agyCancelHintRe, "esc to cancel · 3s", true},
      {&Tables::agyCancelHintRe, "  esc to cancel", false},
      {&Tables::agyQueuedHintRe, "Press up to edit queued messages", true},
      // Antigravity subagent prompts
      {&Tables::agyGutterRe, "┃ Allow this?", true},
      {&Tables::agyGutterRe, "| Allow this?", false},
      // Project catch-up
      {&Tables::catchUpRequestRe, "Where we left off on quorvane?", true},
      {&Tables::catchUpRequestRe, "catch me up", true},
      {&Tables::catchUpRequestRe, "what's the weather", false},
      {&Tables::catchUpNextRe, "What should I work on next", true},
      {&Tables::catchUpNextRe, "what did I do yesterday", false},
      {&Tables::catchUpMoreRe, "tell me more about the second one", true},
      {&Tables::catchUpMoreRe, "more", false},
      // Clearing the backlog by voice
      {&Tables::clearBacklogRe, "clear my briefings", true},
      {&Tables::clearBacklogRe, "clear out the backlog", true},
      {&Tables::clearBacklogRe, "clear all of them", true},
      {&Tables::clearBacklogRe, "wipe everything that's waiting", true},
      {&Tables::clearBacklogRe, "empty the lot", true},
      {&Tables::clearBacklogRe, "mark them all as heard", true},
      {&Tables::clearBacklogRe, "count everything done", true},
      {&Tables::clearBacklogRe, "clear the screen", false},
      {&Tables::clearBacklogRe, "clear my calendar", false},
      {&Tables::clearBacklogRe, "mark them as important", false},
      // Codex command display and screen states
      {&Tables::codexShellWrapperRe, "/bin/bash -lc 'ls -la'", true},
      {&Tables::codexShellWrapperRe, "/usr/bin/fish -lc 'x'", true},
      {&Tables::codexShellWrapperRe, "/bin/ksh -lc 'x'", false},
      {&Tables::codexShellWrapperRe, "bash -lc 'x'", false},
      {&Tables::codexOptionRe, "› 1. Yes, proceed", true},
      {&Tables::codexOptionRe, "  1. Yes, proceed", false},
      {&Tables::codexConfirmRe, "Press enter to confirm or esc to go back", true},
      {&Tables::codexWorkingRe, "• Working (12s • esc to interrupt)", true},
      {&Tables::codexWorkingRe, "Working (12s • esc to interrupt)", false},
      {&Tables::codexMentionRe, "Press Enter to insert", true},
      {&Tables::codexCommandErrorRe, "Unrecognized command '/foo'", true},
      {&Tables::codexCommandErrorRe, "'/compact' is disabled while a task is in progress.", true},
      {&Tables::codexCommandErrorRe, "■ Usage: /model <name>", true},
      {&Tables::codexCommandErrorRe, "the usage: /model", false},
      {&Tables::codexFooterRe, "  ? for shortcuts", true},
      {&Tables::codexFooterRe, "  tab to queue message · 50% context left", true},
      {&Tables::codexFooterRe, "› hello", false},
      // Fillers, issues, host names
      {&Tables::commandFillers, "okay, next", true},
      {&Tables::commandFillers, "oktober", false},
      {&Tables::learnIssueURLRe, "Created https://github.com/tavi/pellora/issues/123\n", true},
      {&Tables::satelliteHostRe, "mac-mini", true},
      {&Tables::satelliteHostRe, "9", true},
      {&Tables::satelliteHostRe, s32.c_str(), true},
      {&Tables::satelliteHostRe, s33.c_str(), false},
      {&Tables::satelliteHostRe, "", false},
      {&Tables::satelliteHostRe, "-mac", false},
      {&Tables::satelliteHostRe, "Mac", false},
      {&Tables::satelliteHostRe, "mac_mini", false},
      {&Tables::satelliteHostRe, "mac\n", false},
      // Code references in the voice call
      {&Tables::walkRepoPattern, "walk me through tavibrenek/pellora 649", true},
      {&Tables::walkRepoPattern, "walk me through it", false},
      {&Tables::walkNumberPattern, "pr 1234567", false},
      // Panels
      {&Tables::panelScrollArrowRe, "the last item  ↓", true},
      {&Tables::panelScrollArrowRe, "↑", true},
      {&Tables::panelScrollArrowRe, "item↓", false},
      {&Tables::panelKeyHintRe, "Esc to close", true},
      {&Tables::panelKeyHintRe, "↑ 1 of 3 · enter to select", true},
      {&Tables::panelTableRowRe, "name  size  date", true},
      {&Tables::panelTableRowRe, "claude code  1.2  today", true},
      {&Tables::panelTableRowRe, "name  size", false},
      {&Tables::progressLineRe, "⠋ Loading models…", true},
      {&Tables::progressLineRe, "SCANNING files…  ", true},
      {&Tables::progressLineRe, "done\nFetching data…\nmore", true},
      {&Tables::progressLineRe, "Loading models...", false},
      {&Tables::progressLineRe, "Still loading…", false},
      // Peer-message dialogs
      {&Tables::peerFullBodyPattern, "hello [truncated; full body will be delivered on accept]", true},
      {&Tables::optionNumberPattern, "2) No", true},
      {&Tables::optionNumberPattern, "a. No", false},
      // Rollup steering and answering
      {&Tables::negativeAnswerPattern, "No, not yet", true},
      {&Tables::negativeAnswerPattern, "STOP", true},
      {&Tables::negativeAnswerPattern, "do it tomorrow", true},
      {&Tables::negativeAnswerPattern, "stop the tests", false},
      {&Tables::negativeAnswerPattern, "nothing to add", false},
      {&Tables::negativeAnswerPattern, "yes, go ahead", false},
      {&Tables::optionOrdinalPattern, "second option please", false},
      {&Tables::steerMoreRE, "tell me more", true},
      {&Tables::steerMoreRE, "the full version", true},
      {&Tables::steerEnoughRE, "that's enough for now", true},
      {&Tables::steerEnoughRE, "enough already", false},
      {&Tables::rollupWhatsWaitingRe, "whats waiting for me", true},
      {&Tables::rollupWhatsWaitingRe, "what did i miss", true},
      {&Tables::colourRe, "#1a2B3c", true},
      {&Tables::colourRe, "#1a2b3", false},
      {&Tables::colourRe, "1a2b3c", false},
      {&Tables::rollupRestRe, "play the rest", true},
      {&Tables::rollupRestRe, "all of them", true},
      {&Tables::offerYesRe, "let's hear them", true},
      {&Tables::offerYesRe, "yes go", false},
      {&Tables::offerNoRe, "thats enough", true},
      {&Tables::offerNoRe, "no way", false},
      // Sessions, files, slash commands, uploads
      {&Tables::newSessionWordsRe, "spin up a fresh one", true},
      {&Tables::newSessionWordsRe, "reopen the tests", false},
      {&Tables::sentExtensionRe, "png", true},
      {&Tables::sentExtensionRe, "PNG", false},
      {&Tables::sentExtensionRe, "abcdefghijk", false},
      {&Tables::slashCommandNameRe, "/mcp:tool-x_1.2", true},
      {&Tables::slashCommandNameRe, "/-x", false},
      {&Tables::slashCommandNameRe, "compact", false},
      {&Tables::claudeContinuationRe, "        more", true},
      {&Tables::claudeContinuationRe, "       more", false},
      {&Tables::uploadNameRe, "1712345678-1-0123456789abcdef0123456789abcdef.png", true},
      {&Tables::uploadNameRe, "1-2-0123456789abcdef0123456789abcdef.abcdefghij", true},
      {&Tables::uploadNameRe, "1-2-0123456789abcdef0123456789abcdef.abcdefghijk", false},
      {&Tables::uploadNameRe, "1-2-0123456789abcdef0123456789abcdef.PNG", false},
      {&Tables::uploadNameRe, "../1-2-0123456789abcdef0123456789abcdef.png", false},
      {&Tables::uploadNameRe, "1712345678-1.png", false},  // guessable from the time
      // Walkthroughs
      {&Tables::walkRequestRe, "walk me through the login flow", true},
      {&Tables::walkRequestRe, "How does the tailer work", true},
      {&Tables::walkRequestRe, "review #402 please", true},
      {&Tables::walkRequestRe, "what's the weather", false},
      {&Tables::walkPRPattern, "tavibrenek/pellora #649", true},
      {&Tables::walkPRPattern, "tavibrenek/pellora pr 649", true},
      {&Tables::walkPRPattern, "tavibrenek/pellora", false},
      {&Tables::walkApproveRe, "Otherwise it all looks good to me", true},
      {&Tables::walkApproveRe, "LGTM", true},
      {&Tables::walkApproveRe, "approve the pull request", true},
      {&Tables::walkApproveRe, "looks bad", false},
      {&Tables::walkPostAllRe, "submit all three of them", true},
      {&Tables::walkPostAllRe, "post the plan", false},
      {&Tables::walkPostRe, "post it now", true},
      {&Tables::walkPostRe, "Send", true},
      {&Tables::walkPostRe, "post it later", false},
      {&Tables::walkLaterRe, "keep it for the review", true},
      {&Tables::walkDiscardRe, "scrap that", true},
      {&Tables::walkDiscardRe, "scrap the plan", false},
  };
  for (const auto& c : cases) {
    // Applies the row's pointer to member to the shared build, then follows the unique_ptr found
    // there to the compiled pattern.
    const RE2& re = *(built().*c.member);
    // PartialMatch looks for the pattern anywhere in the text, so a row that rejects extra text
    // before or after relies on the pattern's own anchors. "x ↑/↓ Navigate", for example, fails
    // only because the pattern is tied to the start of the line. The failure text prints the
    // pattern, since a row carries no name.
    EXPECT_EQ(RE2::PartialMatch(c.text, re), c.matches) << re.pattern() << " on \"" << c.text << "\"";
  }
}

// The groups a match yields, all of them (empty for a group that took part
// in no match); nullopt when there is no match.
std::optional<std::vector<std::string>> groups(const RE2& re, std::string_view text) {
  // The count covers capturing groups only and leaves out the whole match, hence the extra slot in
  // the vector below.
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(n + 1);
  // RE2::Match fills the slots with views into the text: slot 0 with the whole match and slots 1
  // to n with the groups. UNANCHORED lets the match start anywhere, in line with PartialMatch in
  // the test above.
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, found.data(),
                n + 1)) {
    // Kept distinct from an empty vector, which is what a successful match gives for a pattern
    // without groups.
    return std::nullopt;
  }
  std::vector<std::string> out;
  // Starts at 1 to leave out the whole match. A group that took no part has a null data pointer
  // and becomes an empty string, so the result cannot tell it from a group that matched empty
  // text. The others are copied, so the result does not depend on the text staying alive.
  for (int i = 1; i <= n; ++i) out.emplace_back(found[i].data() ? std::string(found[i]) : std::string());
  return out;
}

// Pins the number, order and exact extent of the groups, which the calling code reads by position.
TEST(Tables, PatternsCaptureTheirGroups) {
  struct Case {
    Pattern Tables::*member;
    const char* text;
    std::vector<std::string> want;
  };
  // A pattern with two alternative forms has one group for each, and only the form that matched is
  // filled: "review # 402 today" gives "402" first, while "review 402 today" gives it second, so a
  // reader has to look at both. Spacing can matter too: the joined Codex row keeps the two spaces
  // in front of "/model", which gives it the same shape as the suggestion row listed just above
  // it.
  const Case cases[] = {
      {&Tables::agyOptionRe, "> 2. Yes, allow once", {"2", "Yes, allow once"}},
      {&Tables::agyOptionRe, "  1. No", {"1", "No"}},
      {&Tables::agyPopupRowRe, "> /help   Show help", {">", "/help"}},
      {&Tables::agyPopupRowRe, "  /model", {" ", "/model"}},
      {&Tables::agySubagentApprovalRe,
       "researcher needs approval for run_command ── npm test ctrl+k approve",
       {"researcher", "run_command", "npm test"}},
      {&Tables::agyToolCallRe, "● Bash(ls -la (x))", {"Bash", "ls -la (x)"}},
      {&Tables::codexShellWrapperRe, "/bin/zsh -lc 'npm test'", {"npm test"}},
      {&Tables::codexSuggestionRe, "  /model   choose what model to use", {"/model"}},
      {&Tables::codexJoinedRowRe, "› /mo  /model  choose what model", {"  /model  choose what model"}},
      {&Tables::learnIssueURLRe, "https://github.com/a/b/issues/77 made", {"77"}},
      {&Tables::walkNumberPattern, "review # 402 today", {"402", ""}},
      {&Tables::walkNumberPattern, "review 402 today", {"", "402"}},
      {&Tables::peerFromPattern, "(from 1a2b, peer claims name:  sorrelby )", {"sorrelby"}},
      {&Tables::optionOrdinalPattern, "the last one", {"last", ""}},
      {&Tables::optionOrdinalPattern, "option 3", {"", "3"}},
      {&Tables::steerSkipRE, "skip the progress ones", {"progress"}},
      {&Tables::steerOnlyRE, "just the decisions", {"decisions", ""}},
      {&Tables::steerOnlyRE, "play only the questions then", {"", "questions"}},
      {&Tables::claudeSuggestionRe, "  /review (project)   Review a pull request", {"/review", "project", "   "}},
      {&Tables::claudeSuggestionRe, "  /help", {"/help", "", ""}},
      {&Tables::walkFlagRe, "Flag that: this leaks", {"that: this leaks"}},
      {&Tables::walkIssueRe, "make an issue of that: the cache never expires", {"the cache never expires"}},
      {&Tables::walkRememberRe, "remember this, check the timeout", {"check the timeout", ""}},
      {&Tables::walkRememberRe, "note to self: rename it", {"", "rename it"}},
      {&Tables::walkAskRe, "ask the session to fix it", {"fix it"}},
      {&Tables::walkEditRe, "no, change it to say use a mutex", {"use a mutex"}},
  };
  for (const auto& c : cases) {
    const RE2& re = *(built().*c.member);
    auto got = groups(re, c.text);
    // Fatal, because the comparison below dereferences the optional.
    ASSERT_TRUE(got.has_value()) << re.pattern() << " on \"" << c.text << "\"";
    EXPECT_EQ(*got, c.want) << re.pattern() << " on \"" << c.text << "\"";
  }
}

// Tests patterns that are used to delete text, so what counts is what remains and not whether they
// match.
TEST(Tables, FillerAndNoisePatternsStripWhatTheyMatch) {
  struct Case {
    Pattern Tables::*member;
    std::string text;
    std::string want;
  };
  // The first row shows that commandFillers removes a single leading filler even under a global
  // replace: "ok" goes but "so pellora" stays, so stripping several takes repeated calls. The
  // second shows that punctuation and spaces after the filler go with it. The target rows lose
  // words at both ends, as when "from the quorvane session's" shrinks to "quorvane", which takes
  // more than one replacement in a single pass.
  const Case cases[] = {
      {&Tables::commandFillers, "ok so pellora next", "so pellora next"},
      {&Tables::commandFillers, "okay, . next", "next"},
      {&Tables::actionFillerRe, "hey pellora, post it", "post it"},
      {&Tables::actionFillerRe, "um post it", "post it"},
      {&Tables::targetNoiseRE, "all the snags", "snags"},
      {&Tables::targetNoiseRE, "the progress ones", "progress"},
      {&Tables::targetNoiseRE, "from the quorvane session's", "quorvane"},
  };
  // Taken by value because GlobalReplace edits the string in place and the table is const.
  for (auto c : cases) {
    RE2::GlobalReplace(&c.text, *(built().*c.member), "");
    EXPECT_EQ(c.text, c.want);
  }
}

// Fixes both the order of the rows and the action each sample phrase ends up with. The order is
// part of the behaviour, because the first matching row wins.
TEST(Tables, FlowCommandsAreTriedInOrder) {
  std::vector<std::string> order;
  for (const auto& row : built().flowCommands) order.push_back(row.action);
  EXPECT_THAT(order, ElementsAre("resume", "skip", "next", "back", "slower", "faster", "stop", "pause"));

  // Repeats the first-match lookup over the rows, without the normalising step that comes before
  // it in the daemon. The samples therefore have to be written as already normalised text.
  auto actionOf = [](const std::string& text) -> std::string {
    for (const auto& row : built().flowCommands) {
      if (RE2::PartialMatch(text, *row.pattern)) return row.action;
    }
    return "";
  };
  // The close pairs matter most: "skip this chapter" leaves the chapter, but "skip this" and "skip
  // this stop" only move to the next stop. The last row holds texts that must find no action: one
  // with a trailing "please", one with a capital letter, which these patterns do not accept, and
  // one unrelated word.
  const std::pair<const char*, const char*> cases[] = {
      {"skip this chapter", "skip"},  {"skip the section", "skip"},  {"next chapter", "skip"},
      {"skip this", "next"},          {"skip this stop", "next"},    {"skip it", "next"},
      {"carry on", "resume"},         {"okay continue", "resume"},   {"go back one stop", "back"},
      {"slow down", "slower"},        {"talk a bit faster", "faster"}, {"that's enough for now", "stop"},
      {"thats enough", "stop"},       {"hang on", "pause"},          {"just a moment", "pause"},
      {"skip this stop please", ""},  {"Next", ""},                  {"banana", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(actionOf(text), want) << text;
}

// The sizes catch an entry that was added, dropped or merged with a duplicate key; the lookups
// after them check chosen values and some keys that must stay out. A deliberate change to a word
// map means updating its count here.
TEST(Tables, MapsHoldTheirEntries) {
  const Tables& t = built();
  EXPECT_EQ(t.catchUpOrdinals.size(), 9u);
  EXPECT_EQ(t.learnVerbs.size(), 43u);
  EXPECT_EQ(t.learnStopWords.size(), 76u);
  EXPECT_EQ(t.muteThisWords.size(), 7u);
  EXPECT_EQ(t.muteAllWords.size(), 9u);
  EXPECT_EQ(t.openaiPrices.size(), 2u);
  EXPECT_EQ(t.liveWalkSameWords.size(), 12u);
  EXPECT_EQ(t.unpairedMessageTypes.size(), 9u);
  EXPECT_EQ(t.optionOrdinals.size(), 13u);
  EXPECT_EQ(t.targetTiers.size(), 35u);

  EXPECT_EQ(t.catchUpOrdinals.at("top"), 1);
  EXPECT_EQ(t.catchUpOrdinals.at("4th"), 4);
  // The request pattern accepts "last" as well, but this map has no number for it, so a lookup
  // finds nothing. It differs in this from optionOrdinals, which maps "last" to -1.
  EXPECT_FALSE(t.catchUpOrdinals.contains("last"));
  EXPECT_FALSE(t.catchUpOrdinals.contains("one"));
  // A marker and not a position: code that turns an ordinal into an index has to handle -1 first,
  // while the other values checked here count from 1.
  EXPECT_EQ(t.optionOrdinals.at("last"), -1);
  EXPECT_EQ(t.optionOrdinals.at("three"), 3);
  EXPECT_EQ(t.optionOrdinals.at("4"), 4);
  EXPECT_TRUE(t.liveWalkSameWords.contains(""));
  EXPECT_TRUE(t.liveWalkSameWords.contains("where we left off"));
  EXPECT_TRUE(t.muteThisWords.contains("this1"));
  EXPECT_TRUE(t.muteAllWords.contains("all the sessions"));
  EXPECT_TRUE(t.unpairedMessageTypes.contains("speech_cancel"));
  // Guards the pairing rule: before pairing, an app may cancel speech but may not send a reply.
  // Adding a type to this set opens it to unpaired apps.
  EXPECT_FALSE(t.unpairedMessageTypes.contains("reply"));
  // These answer with session contents or change the backlog.
  for (const char* reads : {"backlog_play", "backlog_skip", "backlog_stop", "commands_request", "style_get"}) {
    EXPECT_FALSE(t.unpairedMessageTypes.contains(reads)) << reads;
  }

  // Exact, case-sensitive text.
  EXPECT_FALSE(t.muteAllWords.contains("All"));
  EXPECT_FALSE(t.optionOrdinals.contains("First"));
  // The trailing space is deliberate. Keys are compared exactly, so a phrase has to be trimmed
  // before it is looked up.
  EXPECT_FALSE(t.targetTiers.contains("urgent "));

  EXPECT_THAT(t.targetTiers.at("urgent"), ElementsAre("decision", "question", "snag"));
  // ElementsAre also checks order. The kinds come back as decision then question although the
  // phrase names questions first, so the list follows a fixed order of kinds and not the wording.
  EXPECT_THAT(t.targetTiers.at("questions and decisions"), ElementsAre("decision", "question"));
  EXPECT_THAT(t.targetTiers.at("what went wrong"), ElementsAre("snag"));
  EXPECT_THAT(t.targetTiers.at("quiet"), ElementsAre("progress", "done"));
  EXPECT_THAT(t.targetTiers.at("finished work"), ElementsAre("done"));

  // Prices are dollars per million tokens, so 500,000 audio output tokens on this model come to 32
  // dollars. The comparison is exact, so a table value worked out by arithmetic could differ in
  // its last bit and fail.
  const openaiPrice& full = t.openaiPrices.at("gpt-realtime-2.1");
  EXPECT_EQ(full.textIn, 4.0);
  EXPECT_EQ(full.audioOut, 64.0);
  // All six fields are checked for the smaller model. Its rates are not one fixed fraction of the
  // larger model's: text input is 0.6 against 4, audio output 20 against 64.
  const openaiPrice& mini = t.openaiPrices.at("gpt-realtime-2.1-mini");
  EXPECT_EQ(mini.textIn, 0.6);
  EXPECT_EQ(mini.textCached, 0.06);
  EXPECT_EQ(mini.textOut, 2.4);
  EXPECT_EQ(mini.audioIn, 10.0);
  EXPECT_EQ(mini.audioCached, 0.3);
  EXPECT_EQ(mini.audioOut, 20.0);
}

// The vocabulary holds single words, taken from the yes and no phrases together with the fillers.
// That is why "never" and "mind" stand here separately beside "nevermind", and why "don't" is
// listed both with and without its apostrophe.
TEST(Tables, ReplyVocabularyIsEveryPhraseWordAndTheFillers) {
  const WordSet want = {"yes",   "yeah",   "yep",    "yup",       "sure",  "ok",     "okay",    "send",
                        "it",    "do",     "go",     "ahead",     "confirm", "confirmed", "please", "correct",
                        "absolutely", "sounds", "good", "that's", "right", "not",    "don't",   "dont",
                        "never", "mind",   "forget", "no",        "thanks", "thank", "you",     "drop",
                        "cancel", "stop",  "nope",   "abort",     "nevermind", "that", "this",  "now",
                        "just",  "then",   "and",    "all",       "fine"};
  // Checks the list written above, not the table: a word typed twice there would be merged by the
  // set and would otherwise go unnoticed.
  ASSERT_EQ(want.size(), 45u);
  EXPECT_EQ(built().replyVocabulary, want);
}

// Builds its own grammar with newMutePhrases instead of reading muteGrammar(), so a pattern that
// does not compile fails this test with its message and does not end the whole process.
TEST(Tables, MuteGrammarCompilesAndReadsCommands) {
  auto grammar = newMutePhrases();
  ASSERT_TRUE(grammar.has_value()) << grammar.error().Message();
  const mutePhrases& g = *grammar;
  for (const auto* p : {&g.asked, &g.unmute, &g.mute, &g.forHour, &g.forHalf, &g.forN, &g.forMorning,
                        &g.forever, &g.all, &g.trim}) {
    // Fatal, because the checks below dereference these patterns.
    ASSERT_NE(*p, nullptr);
  }
  EXPECT_TRUE(RE2::FullMatch("what's muted right now", *g.asked));
  EXPECT_TRUE(RE2::FullMatch("show me muted sessions", *g.asked));
  // Uses PartialMatch where the two lines above use FullMatch: a mute command must not contain the
  // question anywhere, which is stricter than not being the question as a whole.
  EXPECT_FALSE(RE2::PartialMatch("mute quorvane", *g.asked));
  EXPECT_EQ(groups(*g.unmute, "unmute them all"), std::vector<std::string>{"them all"});
  // A bare "unmute" still matches and gives one empty group, so the caller sees a command without
  // a target and not a failed match.
  EXPECT_EQ(groups(*g.unmute, "unmute"), std::vector<std::string>{""});
  EXPECT_EQ(groups(*g.mute, "mute everything from quorvane"),
            (std::vector<std::string>{"everything", "quorvane"}));
  // The first group is filled only by a word such as "everything"; for "notifications from" it
  // stays empty, and the session name is in the second group either way.
  EXPECT_EQ(groups(*g.mute, "silence notifications from sorrelby"), (std::vector<std::string>{"", "sorrelby"}));
  // The amount comes back as spoken, "twenty" and not 20, so turning it into a number is left to
  // the code that reads the match.
  EXPECT_EQ(groups(*g.forN, "mute it for twenty minutes"), (std::vector<std::string>{"twenty", "minutes"}));
  EXPECT_TRUE(RE2::PartialMatch("mute it for an hour", *g.forHour));
  EXPECT_TRUE(RE2::PartialMatch("mute it for half an hour", *g.forHalf));
  // Without this exclusion "half an hour" would also count as an hour, and the length of the mute
  // would depend on which pattern was tried first.
  EXPECT_FALSE(RE2::PartialMatch("mute it for half an hour", *g.forHour));
  EXPECT_TRUE(RE2::PartialMatch("mute it until tomorrow morning", *g.forMorning));
  EXPECT_TRUE(RE2::PartialMatch("mute it until i say so", *g.forever));
  EXPECT_TRUE(RE2::PartialMatch("mute it and its questions too", *g.all));
  std::string target = "the quorvane session";
  // Removes the leading article and the trailing noun in one global pass, leaving the bare session
  // name.
  RE2::GlobalReplace(&target, *g.trim, "");
  EXPECT_EQ(target, "quorvane");
}

// Both run in a fresh child process, so that the tables and the grammar are
// not yet built there whatever ran before in this one.
TEST(TablesDeathTest, MuteGrammarIsBuiltOnceUnderConcurrentFirstReads) {
  // In this style the child runs the test program again from the start, instead of forking this
  // process with whatever it has already built. GoogleTest restores its flags after each test, so
  // the next test has to set the style again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 if a grammar existed before the first read, 3 if two
  // readers got different objects or an unfilled one, and 4 if the build count is not exactly 1.
  // Leaving through _Exit skips static destructors and exit handlers.
  EXPECT_EXIT(
      {
        if (muteGrammarBuilds() != 0) std::_Exit(2);
        constexpr int kReaders = 8;
        std::barrier start(kReaders);
        std::vector<const mutePhrases*> seen(kReaders);
        {
          std::vector<std::jthread> readers;
          for (int i = 0; i < kReaders; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            // Each thread writes only its own slot, so no lock is needed, and the jthreads join at
            // the end of the inner block, before the slots are compared.
            readers.emplace_back([&, i] {
              // Holds the readers until all eight have arrived, so that their first reads overlap;
              // without it the first thread could finish the build before the others had started.
              start.arrive_and_wait();
              seen[i] = &muteGrammar();
            });
          }
        }
        for (const auto* p : seen) {
          if (p != seen[0] || p->trim == nullptr) std::_Exit(3);
        }
        std::_Exit(muteGrammarBuilds() == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Walks through the publishing rules in the one order that can show them: a failing call first,
// then a good one, then the bad sources again. Started the other way round, the bad sources would
// never be compiled, because nothing is built once tables are published.
TEST(TablesDeathTest, InitTablesPublishesOnceAndABadPatternPublishesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 2 means the bad pattern was accepted or not quoted in the error, 3 that the failed call
  // still published something, and 4 that a good call could not follow a failed one. Code 5 means
  // that tables() gave differing objects or incomplete tables, and 6 that a call after publication
  // returned an error instead of doing nothing.
  EXPECT_EXIT(
      {
        TableSources sources = defaultTableSources();
        sources.patterns[0].source = "(unclosed";
        auto bad = initTables(sources);
        if (bad || !base::Contains(bad.error().Message(), "(unclosed")) std::_Exit(2);
        if (tablesBuilt()) std::_Exit(3);
        if (!initTables()) std::_Exit(4);
        const Tables& t = tables();
        if (!tablesBuilt() || &t != &tables() || t.walkToolNames.size() != 16) std::_Exit(5);
        if (!initTables(sources)) std::_Exit(6);  // published already: nothing more to do
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellora::daemon
