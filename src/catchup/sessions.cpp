// The agent-session notes of a project, and two small readers of the
// gathered snapshot: its last activity and the issue a branch names.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "catchup/patterns.h"
#include "catchup/snapshot.h"
#include "catchup/text.h"
#include "claude/past.h"
#include "convo/turn.h"
#include "harness/harness.h"
#include "harnesses/harnesses.h"

namespace pellora::catchup {

// Claude Code's past sessions clean their first prompts the same way.
std::string cleanAsk(std::string_view text) { return claude::cleanAsk(text); }

// Collects notes by session id from the transcripts, lets the registry add to them, then drops
// empty ones, sorts and keeps three. With Transcripts empty no note is made, so the result is
// empty whatever the registry holds.
std::vector<SessionNote> Gatherer::sessions(const std::string& dir) const {
  std::map<std::string, SessionNote> notes;
  if (!Transcripts.empty()) {
    const harness::Harness& h = Harness != nullptr ? *Harness : harnesses::Standard().Default();
    // A harness that is also a PathParser picks the parser from the transcript's path; for others
    // the cast gives null and each line goes to h.Parse.
    const auto* path_parser = dynamic_cast<const harness::PathParser*>(&h);
    for (const harness::PastSession& past : h.PastSessions(Transcripts, dir, 8)) {
      // The limit of eight applies before this check, so a skipped session is not replaced by an
      // older one.
      if (past.Modified.IsZero() || past.Automated) continue;
      SessionNote note{.ID = past.ID,
                       .When = past.Modified,
                       .Title = past.Title,
                       .First = clip(past.First, 400),
                       .Branch = past.Branch};
      convo::Parser parser = path_parser != nullptr
                                 ? path_parser->ParserFor(past.Path)
                                 : convo::Parser([&h](std::string_view line) { return h.Parse(line); });
      convo::TurnRead read = convo::ReadTurn(parser, past.Path, 2097152);
      // Without a turn, Ask and Answer stay empty and the first prompt alone can keep the note.
      if (read.found) {
        note.Ask = clip(cleanAsk(read.turn.Ask), 400);
        note.Answer = clip(base::TrimSpace(read.turn.Answer), 1200);
      }
      notes[note.ID] = std::move(note);
    }
  }
  if (Registry) {
    for (const SessionNote& live : Registry(dir)) {
      auto it = notes.find(live.ID);
      if (it == notes.end()) continue;
      it->second.Briefing = live.Briefing;
      it->second.Waiting = live.Waiting;
    }
  }
  std::vector<SessionNote> out;
  for (auto& [id, note] : notes) {
    // Notes with nothing to quote go before the cut to three, so they take no place from older
    // sessions.
    if (!note.Answer.empty() || !note.Ask.empty() || !note.First.empty()) out.push_back(std::move(note));
  }
  // The map gives them in id order, so equal times stay in id order and an
  // unchanged project keeps its fingerprint.
  std::stable_sort(out.begin(), out.end(), [](const SessionNote& a, const SessionNote& b) { return a.When.After(b.When); });
  if (out.size() > 3) out.resize(3);
  return out;
}

base::Time latest(const Snapshot& s) {
  base::Time t;
  const auto see = [&t](const base::Time& u) {
    if (u.After(t)) t = u;
  };
  for (const Commit& c : s.Commits) see(c.When);
  for (const Branch& b : s.Branches) see(b.When);
  for (const WIP& w : s.WIP) see(w.When);
  for (const SessionNote& n : s.Sessions) see(n.When);
  for (const PR& p : s.OpenPRs) see(p.Updated);
  // A commit dated ahead by clock skew would otherwise count as activity after the gathering.
  // While GatheredAt is zero, the result is zero too.
  return t.After(s.GatheredAt) ? s.GatheredAt : t;
}

std::optional<int> issueNumberOf(std::string_view branch) {
  std::string digits;
  if (!RE2::PartialMatch(branch, patterns().branchIssueRe, &digits)) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars reports a value too large for int, so 99999999999999 gives no number instead of a
  // wrapped one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace pellora::catchup
