// The model's labelling of one waiting briefing: the request, the one model
// call and the reading of its JSON answer. The answer is not judged here: the
// backlog sorter checks the kind against its offer and tests the quote, the
// gist and the short form with the grounding checks before it keeps them.
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "brief/claude.h"
#include "brief/kind.h"
#include "json/record.h"

namespace pellora::brief {

namespace {

constexpr std::size_t kQuotedAnswerRunes = 120;

// The model's text as error messages quote it: its first 120 code points,
// then "…" when it is longer.
std::string Clipped(std::string_view text) {
  if (base::RuneCount(text) <= kQuotedAnswerRunes) return std::string(text);
  return base::FirstRunes(text, kQuotedAnswerRunes) + "\u2026";
}

// Quotes around a gist or a short form, straight or curly, in any mix.
std::string Unquoted(std::string_view text) {
  return base::TrimSpace(base::Trim(base::TrimSpace(text), "\"\u201c\u201d"));
}

}  // namespace

void from_json(json::Reader& r, SortResult& v) {
  r.Read("kind", v.Kind).Read("quote", v.Quote).Read("gist", v.Gist).Read("short", v.Short);
}

const std::string_view kSortSystemPrompt =
    R"(You label one spoken briefing from a coding agent so it can be shown as a row in a list of waiting
briefings, ranked by what needs the person.

Answer with one JSON object and nothing else:
{"kind": "...", "quote": "...", "gist": "...", "short": "..."}

kind is exactly one of the kinds you are offered:
- decision: the agent proposes something and asks the person to approve or choose it.
- question: the agent needs something only the person knows or must do.
- snag: something failed, broke or is stuck, and nothing is asked.
- progress: work moved along, nothing is asked, and it is not finished.
- done: the work it describes is finished (merged, shipped, complete), and nothing is asked.

quote is a few words copied exactly, character for character, from the briefing that show the kind.

gist is the briefing in at most ten words, for a row on a phone: plain words, no ending full stop.
For a decision or a question, the gist is the ask itself, ending with a "?".

short is wanted only when asked for below, else "". When asked, it is the briefing retold to be
spoken in at most the given number of words. Keep the bottom line and anything it asks the person,
in the briefing's own voice ("I"). Plain spoken English, no lists.

Never write a name, number, file, issue or fact that is not in the briefing. When unsure, use the
briefing's own words.)";

std::string SortInput::Compose() const {
  std::string out = base::Sprintf("Session: %s (project %s)\n", Session.empty() ? Project : Session, Project);
  out += "Kinds you may choose: " + base::Join(Kinds, ", ") + "\n";
  if (WantShort) {
    out += base::Sprintf("Short version wanted: yes, at most %d words.\n", ShortWords);
  } else {
    out += "Short version wanted: no.\n";
  }
  out += "\nBriefing:\n" + base::TrimSpace(Text) + "\n";
  return out;
}

base::Result<SortResult> ParseSortResult(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail(base::Errorf("no JSON object in %q", Clipped(text)));
  }
  base::Result<SortResult> got = json::Decode<SortResult>(text.substr(open, close - open + 1));
  if (!got) return base::Fail(base::Errorf("parsing %q: %w", Clipped(text), got.error()));
  SortResult& r = *got;
  r.Kind = base::ToLower(base::TrimSpace(r.Kind));
  r.Quote = base::TrimSpace(r.Quote);
  r.Gist = Unquoted(r.Gist);
  r.Short = Unquoted(r.Short);
  return got;
}

base::Result<SortResult> ClaudeCLI::Sort(const base::Context& ctx, const SortInput& input) {
  base::Result<std::string> answer = run(ctx, std::string(kSortSystemPrompt), input.Compose(), "briefing kind");
  if (!answer) return base::Fail(answer.error());
  return ParseSortResult(*answer);
}

}  // namespace pellora::brief
