/*
 * Prepares what can be done about a line of code shown in a walkthrough: GitHub links to it, the
 * line numbers present on the new side of a diff, and the draft of a comment, an issue or a
 * request to a coding agent. Planner::Draft first builds a plain draft from the user's own words,
 * then asks the model for a better one. The reply is cleaned of dashes and checked for unknown
 * names and length; a reply that fails a step is dropped for the plain draft, so callers get a
 * draft and not an error.
 */
#include "walk/actions.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "catchup/text.h"
#include "json/record.h"
#include "walk/detour.h"
#include "walk/diff.h"
#include "walk/plan.h"
#include "walk/roles.h"
#include "walk/scenes.h"

namespace pellora::walk {

namespace {

// A text of exactly 90 words still passes. The limit is the same for each kind, though the prompts
// ask for less.
constexpr std::size_t kDraftWords = 90;

// One path segment, escaped as a URL path segment: unreserved characters
// and "$&+,:;=@" stay, every other byte is percent-encoded.
std::string escapeSegment(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15 to index kHex. A blank, 0x20, becomes "%20".
  for (unsigned char c : s) {
    const bool keep = std::isalnum(c) != 0 || std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) !=
                                                   std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits first because escapeSegment would turn a slash into "%2F".
std::string escapePath(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(path, "/")) parts.push_back(escapeSegment(p));
  return base::Join(parts, "/");
}

struct draftReply {
  std::string Title;
  std::string Text;
};
// These keys must match the JSON shapes that kindOf shows the model.
void from_json(json::Reader& r, draftReply& v) {
  r.Read("title", v.Title);
  r.Read("text", v.Text);
}

// The parts of the prompt that differ by kind: action completes the phrase "asked you to", rule
// describes the text wanted, and shape is the JSON to answer with.
struct draftKind {
  const char* action;
  const char* rule;
  const char* shape;
};

// A kind other than "ask" and "issue" is treated as a review comment.
draftKind kindOf(std::string_view kind) {
  if (kind == "ask") {
    return {"ask the coding session that owns this project to change it",
            "The request: one to three sentences, an instruction to a coding agent saying what to change and why. Do "
            "not repeat the file or line; they are added for you.",
            R"({"text":"..."})"};
  }
  if (kind == "issue") {
    return {"file an issue",
            "The issue: a short title (at most ten words) and a body of two to four sentences: what is wrong or worth "
            "doing, and where. Do not repeat the code reference; it is added for you.",
            R"({"title":"...","text":"..."})"};
  }
  return {"leave a review comment on the pull request",
          "The comment: one to three short sentences, as a reviewer would write it, addressed to the author. A "
          "question is fine.",
          R"({"text":"..."})"};
}

// The bans on dashes and on unknown names are also enforced in code, by noDashes and
// ungroundedNames; a change to one side needs the other.
std::string draftSystem(const draftKind& k) {
  return std::string("You are Pellora. Tavi is being walked through some code and has just asked you to ") + k.action +
         " about the line on screen. Write it for him, in his voice, from what he said and what the stop was saying "
         "about the code.\n\n" +
         k.rule +
         "\n\nWhen he said something, it is about that and nothing else: put his point clearly, using the code and "
         "the stop only to make it precise (the names involved, why it matters). Never add a second point, a "
         "suggestion or a question of your own; a question only when his words were one. Only what he said and what "
         "the code and the stop show: never invent behaviour, names, numbers or causes. Any name of code you use must "
         "appear in the code or in what he said. If he said nothing beyond the request, write one short sentence "
         "naming what the stop pointed out about this line, as a note to look at, with no judgement or question of "
         "your own: he will change it if he wants more. Plain English, no dashes, no greeting, no sign-off, no "
         "markdown headers.\n\nOutput one JSON object and nothing else, no fence:\n" +
         k.shape;
}

}  // namespace

// Gives "" when a part is missing. Lines count from 1, so a from of 0 or less links the whole
// file; 12 and 15 give "#L12-L15", while 12 and 12, or 12 and 0, give "#L12".
std::string Permalink(std::string_view repo, std::string_view rev, std::string_view path, int from, int to) {
  if (repo.empty() || rev.empty() || path.empty()) return "";
  std::string url = "https://github.com/" + escapePath(repo) + "/blob/" + escapeSegment(rev) + "/" + escapePath(path);
  if (from <= 0) return url;
  if (to > from) return url + "#L" + std::to_string(from) + "-L" + std::to_string(to);
  return url + "#L" + std::to_string(from);
}

std::map<std::string, std::set<int>> DiffLines(std::string_view diff) {
  std::map<std::string, std::set<int>> out;
  for (const fileDiff& f : parseDiff(diff)) {
    std::set<int> lines;
    for (const auto& hunk : f.Hunks) {
      for (const Row& r : hunk) {
        // Rows with New at 0 are left out. A file whose rows are all like that still gets an
        // entry, with an empty set.
        if (r.New != 0) lines.insert(r.New);
      }
    }
    out[f.Path] = std::move(lines);
  }
  return out;
}

// A terminator counts only before a blank or at the end, so "It took 3.5 s. Then" gives "It took
// 3.5 s.". A text without one comes back whole, trimmed.
std::string firstSentence(std::string_view s) {
  std::string t = base::TrimSpace(s);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((t[i] == '.' || t[i] == '?' || t[i] == '!') && (i + 1 == t.size() || t[i + 1] == ' ')) return t.substr(0, i + 1);
  }
  return t;
}

std::string issueTitleFrom(std::string_view text, const DraftInput& in) {
  std::string first = firstSentence(text);
  while (!first.empty() && std::string_view(".?!").find(first.back()) != std::string_view::npos) first.pop_back();
  std::vector<std::string> words = base::Fields(first);
  if (words.size() > 10) words.resize(10);
  std::string title = base::Join(words, " ");
  if (title.empty()) {
    std::size_t slash = in.Path.rfind('/');
    title = "Look at " + (slash == std::string::npos ? in.Path : in.Path.substr(slash + 1)) + " line " +
            std::to_string(in.Line);
  }
  return title;
}

std::string sentenceCase(std::string_view s) {
  std::string t = base::TrimSpace(s);
  if (t.empty()) return t;
  t = upperFirst(t);
  if (std::string_view(".?!").find(t.back()) == std::string_view::npos) t += ".";
  return t;
}

std::string noDashes(std::string_view s) {
  std::string out;
  static const std::pair<std::string_view, std::string_view> kRules[] = {
      {" \u2014 ", ", "}, {"\u2014", ", "}, {" \u2013 ", ", "}, {"\u2013", "-"}};
  std::size_t i = 0;
  while (i < s.size()) {
    bool done = false;
    for (const auto& [from, to] : kRules) {
      if (s.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// Returns the code names in the text that occur nowhere in what the model was given. Candidates
// are text in backticks, dotted or underscored names, camelCase words and names followed by "()";
// an ordinary word such as "parser" is not checked.
std::vector<std::string> ungroundedNames(std::string_view text, const DraftInput& in) {
  static const RE2 re(R"(`([^`]+)`|\b[A-Za-z_$][\w$]*(?:[._][\w$]+)+\b|\b[a-z]+[A-Z][\w$]*\b|\b[A-Za-z_$][\w$]*\(\))");
  // Covers the same fields as draftModelInput. A text field added there belongs here too, or names
  // the model rightly took from it would count as invented.
  std::string ground = in.Said + "\n" + in.Say + "\n" + in.Title + "\n" + in.Path + "\n" + in.Subject + "\n" + in.Repo + "\n";
  for (const Row& r : in.Rows) ground += r.Text + "\n";
  std::vector<std::string> out;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[2];
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 2)) {
    const std::size_t at = static_cast<std::size_t>(g[0].data() - text.data());
    // Group 1 is set only for a backticked name, and leaves the backticks out; for the other forms
    // the whole match is the name.
    std::string cand = g[1].data() != nullptr ? std::string(g[1].data(), g[1].size()) : std::string(g[0].data(), g[0].size());
    cand = base::TrimSpace(cand);
    if (cand.ends_with("()")) cand.resize(cand.size() - 2);
    const std::string lower = base::ToLower(cand);
    // The pattern takes "e.g" and "i.e" for dotted names, so they are let through by hand.
    if (!cand.empty() && ground.find(cand) == std::string::npos && lower != "e.g" && lower != "i.e" && lower != "etc") {
      out.push_back(cand);
    }
    pos = at + std::max<std::size_t>(g[0].size(), 1);
  }
  return out;
}

std::string draftModelInput(const DraftInput& in) {
  std::string out = "The walkthrough: " + in.Subject;
  if (!in.Repo.empty()) out += " (" + in.Repo + ")";
  out += ".\nThe stop: " + base::Quote(in.Title) + ".\nWhat you were saying there: " + in.Say + "\n";
  out += "The line: " + in.Path + " line " + std::to_string(in.Line) + ". The code around it:\n";
  const bool diff = std::any_of(in.Rows.begin(), in.Rows.end(), [](const Row& r) { return r.Kind == '+' || r.Kind == '-'; });
  writeRows(out, in.Rows, diff);
  const std::string said = base::TrimSpace(in.Said);
  // Says outright that there were no words, which is the case the system prompt answers with a
  // short neutral note.
  out += said.empty() ? std::string("Tavi said nothing more.\n") : "What Tavi said: " + said + "\n";
  return out;
}

// Falls back step by step: the user's words, then the first sentence spoken at the stop, then a
// fixed sentence with line and path, so there is text even when both are blank.
Draft plainDraft(const DraftInput& in) {
  std::string text = base::TrimSpace(in.Said);
  if (text.empty()) text = firstSentence(in.Say);
  if (text.empty()) text = "Worth a second look: line " + std::to_string(in.Line) + " of " + in.Path + ".";
  Draft d;
  d.Text = sentenceCase(noDashes(text));
  d.Fallback = true;
  if (in.Kind == "issue") d.Title = issueTitleFrom(d.Text, in);
  return d;
}

Draft Planner::Draft(const base::Context& ctx, const DraftInput& in) const {
  // Inside a Planner method the plain name Draft means the method, so the type needs its
  // namespace. It is built up front because each early return below hands it out.
  walk::Draft fallback = plainDraft(in);
  if (!Model) return fallback;
  const draftKind k = kindOf(in.Kind);
  base::Result<std::string> reply = complete(ctx, draftSystem(k), draftModelInput(in), "draft " + in.Kind);
  if (!reply) {
    logf("walk: draft %s: %v", in.Kind, reply.error());
    return fallback;
  }
  base::Result<draftReply> parsed = json::Decode<draftReply>(jsonObject(*reply));
  if (!parsed) {
    logf("walk: draft %s: no JSON in %q", in.Kind, clip(*reply, 200));
    return fallback;
  }
  const std::string title = catchup::oneLine(noDashes(parsed->Title));
  const std::string text = base::TrimSpace(noDashes(parsed->Text));
  // Only an issue needs a title; a missing one does not spoil the other kinds.
  if (text.empty() || (in.Kind == "issue" && title.empty())) return fallback;
  // The title is checked along with the text, and one unknown name is enough to drop the whole
  // reply.
  if (std::vector<std::string> names = ungroundedNames(title + " " + text, in); !names.empty()) {
    logf("walk: draft %s names what it was not given (%q); using Tavi's words", in.Kind, names);
    return fallback;
  }
  if (const std::size_t words = base::Fields(text).size(); words > kDraftWords) {
    logf("walk: draft %s is %d words; using Tavi's words", in.Kind, static_cast<long long>(words));
    return fallback;
  }
  // The false marks the text as the model's; plainDraft sets the same flag to true.
  return walk::Draft{title, text, false};
}

}  // namespace pellora::walk
