// Bridges: the few words that lead back into the interrupted stop after a
// detour, from the model when they name only what the stop names, else
// made from the stop's title.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/text.h"
#include "json/record.h"
#include "walk/plan.h"
#include "walk/roles.h"

namespace pellora::walk {

namespace {

// The reply key "lead" must match the one from_json reads below.
const char* const kBridgePrompt = R"PROMPT(You are Pellora, walking Tavi through some code out loud. You stopped mid-line to answer him, and now you are going back to where you were. Write the few words you say first, so going back sounds natural, before you repeat the sentence you were in.

For example, back to a stop about what counts as destructive: "So, back to what counts as destructive."

At most ten words. Only name what the stop is about, in words from its title or its line; nothing new about the code. Plain spoken English, no dashes.

Output one JSON object and nothing else, no fence:
{"lead":"..."})PROMPT";

struct bridgeReply {
  std::string Lead;
};
void from_json(json::Reader& r, bridgeReply& v) { r.Read("lead", v.Lead); }

// Looks at ASCII capitals after the first byte: true for "JSONWriter" and "iOS", false for "The".
// Such words are taken as names whose spelling matters.
bool capitalAfterFirst(std::string_view w) {
  return w.size() > 1 && std::any_of(w.begin() + 1, w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string plainLead(const BridgeInput& in) {
  std::string title = base::TrimSpace(in.Title);
  if (title.empty()) return "So, where was I.";
  while (!title.empty() && title.back() == '.') title.pop_back();
  // Trailing periods were stripped above so that exactly one ends the sentence: "The Retry
  // Policy." gives "So, back to the Retry Policy."
  return "So, back to " + lowerFirst(title) + ".";
}

}  // namespace

std::string lowerFirst(std::string_view text) {
  if (text.empty()) return "";
  std::string out(text);
  if (out.size() == 1) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
  }
  // A first word with an inner capital keeps its spelling, so "iOS setup" stays as it is while
  // "The cache" becomes "the cache".
  std::vector<std::string> words = base::Fields(text);
  if (!words.empty() && capitalAfterFirst(words.front())) return out;
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

bool bridgeGrounded(std::string_view lead, const BridgeInput& in) {
  std::vector<std::string> words = base::Fields(lead);
  // Looser than the prompt, which asks for at most ten words.
  if (words.empty() || words.size() > 12) return false;
  // Brackets, code marks and long dashes do not belong in a spoken line. The plain hyphen is not
  // listed, so "well-known" passes.
  for (const char* bad : {"[", "]", "`", "\u2014", "\u2013", "{", "}", "(", ")", "=", "<", ">"}) {
    if (lead.find(bad) != std::string_view::npos) return false;
  }
  // Lookups below are case-blind substring searches in this text, so "Rows" is covered by a line
  // that mentions parsedRows.
  const std::string known = base::ToLower(in.Title + " " + in.Chapter + " " + in.Line);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string w = base::Trim(words[i], ".,;:!?\"'");
    if (w.empty()) continue;
    const std::string lower = base::ToLower(w);
    const bool digit = std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digit && known.find(lower) == std::string::npos) return false;
    const bool capital = std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // The first word may start with a capital, as "So" does; later on a capital marks a name.
    // Ordinary lowercase words are not checked. For example, "loadRows" has an inner capital, so
    // it is refused unless the stop mentions it.
    const bool name = w.find_first_of("_./") != std::string::npos || (i > 0 && capital) || capitalAfterFirst(w);
    if (name && known.find(lower) == std::string::npos) return false;
  }
  return true;
}

// Always gives back something to say: a failed call, an unreadable or empty reply and an
// ungrounded lead all end in the plain lead made first.
std::string Planner::Bridge(const base::Context& ctx, const BridgeInput& in) const {
  const std::string plain = plainLead(in);
  std::vector<std::string> words = base::Fields(in.Line);
  // From counts words from 0. Clamping keeps subspan in range: 99 on a six-word line becomes 6,
  // which leaves nothing to repeat, and a negative value becomes 0.
  const std::size_t from = static_cast<std::size_t>(std::clamp<long long>(in.From, 0, static_cast<long long>(words.size())));
  const std::string rest = base::Join(std::span<const std::string>(words).subspan(from), " ");
  std::string input = "The stop: " + base::Quote(in.Title) + ", in the chapter " + base::Quote(in.Chapter) +
                      ".\nIts line: " + in.Line + "\nYou will say again from: " + rest + "\n";
  for (const Exchange& e : in.Detour) input += "Meanwhile Tavi asked: " + e.Q + "\nYou answered: " + e.A + "\n";
  base::Result<std::string> reply = complete(ctx, kBridgePrompt, input, "bridge");
  if (!reply) {
    logf("walk: bridge: %v", reply.error());
    return plain;
  }
  base::Result<bridgeReply> parsed = json::Decode<bridgeReply>(jsonObject(*reply));
  if (!parsed) return plain;
  // Spaces go first, so that quotes around the whole lead are at its ends when they are trimmed.
  std::string lead = catchup::oneLine(base::Trim(base::TrimSpace(parsed->Lead), "\"'"));
  if (lead.empty()) return plain;
  if (!bridgeGrounded(lead, in)) {
    logf("walk: bridge %q names what the stop does not; saying %q", lead, plain);
    return plain;
  }
  // The lead is not empty here, so back() is valid. A question or exclamation mark is kept as the
  // ending.
  if (std::string_view(".!?").find(lead.back()) == std::string_view::npos) lead += ".";
  return lead;
}

}  // namespace pellora::walk
