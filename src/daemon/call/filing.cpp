// Deciding a thing to learn: dismissing drops it, approving files it as a
// GitHub issue through the gh command line, run with the list's lock
// released.
#include <re2/re2.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/call/learn.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"

// The process's own environment, a null-ended array of "NAME=value" strings; learnFileIssue copies
// it so that gh starts with the same variables as the daemon.
extern char** environ;

namespace pellora::daemon {

namespace {

// The first `keep` characters and "…" when `s` is longer than `limit`.
std::string learnCut(std::string_view s, std::size_t limit, std::size_t keep) {
  // Length is counted in characters, not bytes, so a cut never splits a UTF-8 sequence. Callers
  // pass a `keep` one below `limit` to leave room for the "…": with 120 and 119, a text of 121
  // characters comes back as 119 plus the mark, 120 in all.
  if (base::RuneCount(s) <= limit) return std::string(s);
  return base::FirstRunes(s, keep) + "\u2026";
}

base::Error learnNotFound(std::string_view query) {
  return base::Errorf("there is no thing to learn called %q", query);
}

// Finds the live entry again after the lock was let go. It takes no lock itself, so the caller
// must hold st.mu; null means the entry has left the list.
std::shared_ptr<protocol::LearnEntry> learnByID(const learnState& st, const std::string& id) {
  for (const auto& e : st.entries) {
    if (e->id == id) return e;
  }
  return nullptr;
}

}  // namespace

// The full stop goes before the cut, so a sentence becomes a heading and does not lose a character
// of its 120 to the stop.
std::string learnTitle(const protocol::LearnEntry& entry) {
  std::string ability = base::TrimRight(base::TrimSpace(entry.ability), ".");
  return "Things to learn: " + capitalise(learnCut(ability, 120, 119));
}

std::string learnBody(const protocol::LearnEntry& entry) {
  std::string b =
      "Pellora could not do something Tavi asked for, noted it as a thing to learn, and Tavi approved building it "
      "(#653).\n\n";
  // Markdown for the issue. Optional parts are skipped when empty, so an entry with nothing but an
  // ability still gives a well-formed body.
  b += "**The ability Pellora thinks she is missing:** " + base::TrimSpace(entry.ability) + "\n\n";
  if (!entry.expected.empty()) b += "**What Tavi expected:** " + entry.expected + "\n\n";
  b += "## Tavi's words\n\n";
  for (const auto& said : entry.said) {
    std::string words = said.words.empty() ? "(not written down)" : said.words;
    // Each line break inside the words gets its own "> ", or the quote would end at the first
    // line: "a\nb" becomes "> a" and "> b".
    b += "> " + base::ReplaceAll(words, "\n", "\n> ") + "\n\n";
    // The pattern is a layout in Go's manner, not a date: it prints year, month, day, hour and
    // minute. The time always leads; call and session join it only when known, giving "<time>, on
    // a live call (c1), about billing."
    std::vector<std::string> parts{said.at.Local().Format("2006-01-02 15:04")};
    if (!said.conversation_id.empty()) parts.push_back("on a live call (" + said.conversation_id + ")");
    if (!said.session.empty()) parts.push_back("about " + said.session);
    b += base::Join(parts, ", ") + ".";
    // Printed only where it differs from the entry's own expectation, which already stands at the
    // top of the body.
    if (!said.expected.empty() && said.expected != entry.expected) b += " Expected: " + said.expected;
    b += "\n\n";
    if (!said.context.empty()) b += "Context: " + said.context + "\n\n";
    if (!said.heard.empty()) {
      b += "What the call's own transcription had heard Tavi say by then (it can lag a line behind):\n\n";
      for (const auto& line : said.heard) b += "- " + line + "\n";
      b += "\n";
    }
  }
  if (entry.count > 1) {
    b += base::Sprintf("It came up %d times, first %s, last %s.\n\n", entry.count,
                       entry.first_at.Local().Format("2006-01-02"), entry.last_at.Local().Format("2006-01-02"));
  }
  b += "Filed by Pellora from its things-to-learn list.\n";
  return b;
}

base::Result<std::pair<std::string, std::string>> learnRepo(Daemon& d) {
  // No repository is built in: what a filing sends (the user's words,
  // session names, the call's transcription) goes only where the user said.
  std::string repo = base::TrimSpace(d.cfg.Learn.Repo);
  // An error here stops learnFileIssue before gh is started, so an unset repository never sends
  // anything.
  if (repo.empty()) {
    return base::Fail("this daemon has no repository to file things to learn in (learn.repo in its config)");
  }
  std::string label = base::TrimSpace(d.cfg.Learn.Label);
  if (label.empty()) label = "pellora-learn";
  return std::pair{repo, label};
}

// Blocks until gh exits, fails or reaches the time limit, so it must be called without st.mu held.
// `entry` should be a private copy, as learnApprove passes, because other threads can change the
// live one meanwhile. Success gives the issue's number and URL.
base::Result<std::pair<int, std::string>> learnFileIssue(Daemon& d, const base::Context& ctx,
                                                         const protocol::LearnEntry& entry) {
  auto where = learnRepo(d);
  if (!where) return base::Fail(where.error());
  std::string program = base::TrimSpace(d.cfg.Learn.GH);
  if (program.empty()) program = "gh";
  base::RunOptions run;
  // "--body-file -" makes gh read the body from standard input, so a long body full of quotes and
  // line breaks never has to fit in an argument.
  run.args = {program, "issue", "create", "--repo", where->first, "--title", learnTitle(entry),
              "--label", where->second, "--body-file", "-"};
  std::vector<std::string> env;
  // gh finds its login and settings through variables such as HOME, so the inherited ones are kept
  // and the three below added. Those stop gh from waiting on a prompt nobody can answer and keep
  // update notices and colour codes out of the output parsed below.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), {"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
  run.env = std::move(env);
  run.stdin_data = learnBody(entry);
  run.timeout = d.learn().fileLimit;
  run.ctx = ctx;
  auto ran = base::Run(run);
  // Three failures meet here: the command could not be run, it exited with an error, or it ran out
  // of time.
  if (!ran || !ran->exit.Success() || ran->timed_out) {
    std::string detail;
    if (ran) {
      detail = base::TrimSpace(ran->stderr_text);
      if (detail.empty()) detail = base::TrimSpace(ran->stdout_text);
      // Comes after the output was looked at, so that a timeout replaces whatever gh had printed
      // by then. The exit status is the last resort, for a gh that failed silently.
      if (ran->timed_out) detail = "GitHub did not answer in time";
      if (detail.empty()) detail = ran->exit.String();
    } else {
      detail = ran.error().Message();
    }
    // Splitting on blanks and joining with one space turns gh's several lines into one, fit for a
    // log line and for the entry's error field.
    detail = learnCut(base::Join(base::Fields(detail), " "), 300, 299);
    return base::Fail(base::Errorf("GitHub refused it: %s", detail));
  }
  std::string number, url;
  const RE2& re = *tables().learnIssueURLRe;
  re2::StringPiece text(ran->stdout_text);
  re2::StringPiece groups[2];
  // Unanchored, because the URL may have other text around it. Group 0 is the whole match, the
  // URL; group 1 is the issue number.
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 2)) {
    return base::Fail(base::Errorf("gh did not say which issue it created (%s)",
                                   learnCut(base::TrimSpace(ran->stdout_text), 200, 199)));
  }
  url = std::string(groups[0]);
  number = std::string(groups[1]);
  int issue = 0;
  // std::stoi throws on an empty string and on a number too large for int; both become an ordinary
  // error here.
  try {
    issue = std::stoi(number);
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("gh did not say which issue it created (%s)",
                                   learnCut(base::TrimSpace(ran->stdout_text), 200, 199)));
  }
  return std::pair{issue, url};
}

// Returns the entry as it stands together with the outcome, so a refusal still shows the caller
// which entry was meant. Filed entries and those being filed are refused.
std::pair<protocol::LearnEntry, base::Status> learnDismiss(Daemon& d, std::string_view query) {
  learnState& st = d.learn();
  protocol::LearnEntry copy;
  base::Status saved;
  {
    std::lock_guard lock(st.mu);
    learnLoad(d, st);
    auto e = learnFind(st.entries, query);
    if (!e) return {protocol::LearnEntry{}, base::Fail(learnNotFound(query))};
    if (e->state == "approved") {
      return {*e, base::Fail(base::Errorf("it was already filed as issue %d", e->issue))};
    }
    if (e->filing) return {*e, base::Fail("it is being filed right now")};
    e->state = "dismissed";
    e->decided_at = st.now();
    e->error.clear();
    saved = learnSave(d, st);
    // Copied under the lock, since the live entry may change once the block ends. The block must
    // also end before learnChanged, which reaches learnList and takes the same mutex.
    copy = *e;
  }
  // A failed save is logged and the dismissal still counts: the list in memory has already
  // changed.
  if (!saved) d.logf("learn: cannot save %s: %v", "learn.json", saved.error());
  d.logf("learn: dismissed %s (%q)", copy.id, copy.ability);
  d.recordPellora("tool_result", "learn", "Dropped from things to learn: " + copy.ability, false);
  d.learnChanged();
  return {copy, {}};
}

// Works in two locked steps with the slow gh call between them. The first marks the entry as being
// filed, the second records the result.
std::pair<protocol::LearnEntry, base::Status> learnApprove(Daemon& d, const base::Context& ctx,
                                                           std::string_view query) {
  learnState& st = d.learn();
  protocol::LearnEntry before;
  {
    std::lock_guard lock(st.mu);
    learnLoad(d, st);
    auto e = learnFind(st.entries, query);
    if (!e) return {protocol::LearnEntry{}, base::Fail(learnNotFound(query))};
    // Approving twice is a success with the known issue, not a second filing.
    if (e->state == "approved") return {*e, {}};
    if (e->filing) return {*e, base::Fail("it is being filed right now")};
    // Holds the entry while the lock is free: a second approval or a dismissal sees the flag and
    // is turned away.
    e->filing = true;
    e->error.clear();
    before = *e;
  }
  d.learnChanged();
  auto filed = learnFileIssue(d, ctx, before);
  base::Status outcome;
  if (!filed) outcome = base::Fail(filed.error());
  protocol::LearnEntry after;
  base::Status saved;
  {
    std::lock_guard lock(st.mu);
    // Looked up by id rather than by the query, which could match a different entry by now.
    auto e = learnByID(st, before.id);
    if (!e) return {before, outcome};
    // Cleared on success and failure alike; left set, it would block every later decision on this
    // entry.
    e->filing = false;
    if (filed) {
      e->state = "approved";
      e->issue = filed->first;
      e->issue_url = filed->second;
      e->decided_at = st.now();
      e->error.clear();
    } else {
      // The state is left as it was, so the entry can be approved again; the next try clears this
      // text.
      e->error = filed.error().Message();
    }
    saved = learnSave(d, st);
    after = *e;
  }
  if (!saved) d.logf("learn: cannot save %s: %v", "learn.json", saved.error());
  if (!filed) {
    d.logf("learn: filing %s (%q) failed: %v", after.id, after.ability, filed.error());
  } else {
    d.logf("learn: filed %s (%q) as issue %d, %s", after.id, after.ability, after.issue, after.issue_url);
    d.recordPellora("tool_result", "learn", base::Sprintf("Filed as issue %d to build: %s", after.issue, after.ability),
                    false);
  }
  d.learnChanged();
  return {after, outcome};
}

}  // namespace pellora::daemon
