/*
 * Answers a spoken question about a tour and builds the scene that plays with the answer.
 * Planner::Detour snapshots the tour, selects the stops in play, writes them out for the model and
 * decodes the stop and words it replies with. groundDetour then checks the markers in those words
 * against the stop's code and definitions, turns the survivors into highlights and timed phrases,
 * and has detourScene lay them out. If the model fails, names a stop not in play or leaves nothing
 * sayable, plainDetour answers from the stop's own notes instead.
 */
#include "walk/detour.h"

#include <re2/re2.h>

#include <cstdio>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/answer.h"
#include "json/record.h"
#include "walk/code.h"
#include "walk/markers.h"
#include "walk/outline.h"
#include "walk/plan.h"
#include "walk/roles.h"
#include "walk/scenes.h"
#include "walk/stops.h"

namespace pellora::walk {

namespace {

// The marker forms described here are the ones groundDetour parses, and the two JSON keys are the
// ones from_json reads, so prompt and parsing have to change together. Offering any numbered line
// works because detourInput prints the same snippet rows that groundDetour checks line markers
// against.
const char* const kDetourPrompt = R"PROMPT(You are Pellora, walking Tavi through some code out loud. He has stopped you to ask something about what you have covered so far. Answer him, in his ear, while the screen shows the code you point at.

You are given the tour so far: each stop with its file, the code around it (every line numbered), what you said there, a deeper note, and the names in it whose definitions can be opened. Then his question, and anything already asked in this detour.

Answer in two to four short spoken sentences, at most 70 words. Answer the question asked, directly, and only from the code given: never invent behaviour, names or reasons, and if the code given does not answer it, say so in one sentence. Do not repeat what you already said at the stop unless it is the answer.

Choose the stop whose code answers it ("stop", its number). Markers make the screen follow your words; put them immediately before the words they go with:
[[L83]] or [[L92-100]] lights those lines of that stop's code (any numbered line given for it);
[[w:bookmark]] lights that exact word or short code phrase, copied character for character from a line;
[[d:Name]] opens the definition of Name (only a name listed as openable for that stop) over the code, and the line and word markers after it point into the definition, until [[back]] closes it and they point at the stop's code again.
Every sentence starts with a line marker (or is inside a definition), and names you say that appear in the code get a word marker. Never say line numbers, ids or paths aloud.

Plain spoken English: no dashes, no lists, no markdown. Warm and direct, like a colleague answering over your shoulder.

Output one JSON object and nothing else, no fence:
{"stop":3,"say":"..."})PROMPT";

// The prompt asks for at most 70 words but the cut comes at 80, so an answer of 75 words is still
// spoken whole.
constexpr int kDetourWords = 80;
// The largest span of line numbers shown, counted inclusively: a window that starts at 10 ends at
// 53 at the latest.
constexpr int kDetourWindow = 44;
// Limits what the model reads of a definition. The scene is built from the definition's full rows.
constexpr std::size_t kDefinitionRowsShown = 14;

// A path without a slash comes back whole; "lib/read/parse_impl.go" gives "parse_impl.go".
std::string lastPathElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns null for an id the material doesn't hold, and callers rely on that to fall back to the
// stop's own rows. The pointer is borrowed from the material, so it must not outlive it.
const Snippet* detourSnippet(const Material& m, std::string_view id) {
  for (const auto& s : m.Snippets) {
    if (s->ID == id) return s.get();
  }
  return nullptr;
}

// The name a "d:" marker opens, or none.
std::optional<std::string> openName(std::string_view id) {
  // The greedy group also captures trailing blanks, hence the trim below. A function-local static
  // is compiled once, on first use, and its initialization is thread-safe.
  static const RE2 re(R"(^d:\s*(.+)$)");
  std::string name;
  if (!RE2::FullMatch(id, re, &name)) return std::nullopt;
  return base::TrimSpace(name);
}

// The word is an index into the spoken text, and the target is an id inside the scene. Tests
// compare dumped cues as text, so the key order word, do, target matters.
json::Value detourCue(int word, const char* what, const std::string& target) {
  json::Value c = json::Value::object();
  c["word"] = word;
  c["do"] = what;
  c["target"] = target;
  return c;
}

// A word marker said where its word should have been: the phrase is put
// back in front of what follows.
std::string sayPlacedWords(std::string_view text) {
  // A marker counts as standing in for its word when what follows is punctuation, the end of the
  // text or one of a few joining words. So "stops [[w:config]]." becomes "stops
  // [[w:config]]config.", while "[[w:config]]config is read" doesn't match and stays as it is.
  static const RE2 re(
      R"((\[\[\s*w:([^\[\]]{1,110}?)\s*\]\])(\s*)([,.;:!?]|$|(?:to|with|and|then|for|in|on|from|is|are|which|that)\b))");
  std::string out;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[5];
  std::size_t pos = 0;
  // Each match holds at least a whole marker, so pos moves forward and the loop ends. Matching
  // runs on the full text with a start offset, which keeps the offsets absolute.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 5)) {
    const std::size_t at = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(pos, at - pos));
    const std::string follower(g[4].data(), g[4].size());
    out.append(g[1].data(), g[1].size());
    out += base::TrimSpace(std::string_view(g[2].data(), g[2].size()));
    // Punctuation closes up to the restored phrase and a joining word gets one space; the blanks
    // originally between marker and follower are discarded. An empty follower means the text ended
    // there.
    if (follower.empty() || std::string_view(",.;:!?").find(follower[0]) != std::string_view::npos) {
      out += follower;
    } else {
      out += " " + follower;
    }
    pos = at + g[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

// The extern declaration in the header gives this const pointer external linkage. Without it, a
// const at namespace scope would be local to this file.
const char* const kDetourSystem = kDetourPrompt;

// Works on a copy of the stop that carries the answer's rows, highlights and phrases, lets
// codeNode render it, then adds the definition, its cues and the chapter rail around it. A null
// def means no definition is shown.
json::Value detourScene(const Material& m, const Tour& snap, const Stop& stop, const std::vector<Row>& rows,
                        const std::vector<Highlight>& hs, const std::vector<Phrase>& phrases, const openDef* def,
                        std::string_view bookmark) {
  Stop copy = stop;
  copy.Rows = rows;
  copy.Highlights = hs;
  copy.Phrases = phrases;
  copy.Visual.reset();
  // A picture stop is shown as code here, so its kind has to change along with the dropped
  // picture. Without a snippet it is treated as plain code.
  if (copy.Kind == "visual") {
    const Snippet* sn = detourSnippet(m, stop.Snippet);
    copy.Kind = sn != nullptr && sn->Diff ? "diff" : "code";
  }
  std::string chapterTitle;
  for (const Chapter& c : snap.Chapters) {
    if (c.ID == stop.Chapter) chapterTitle = c.Title;
  }
  std::string label = "Back at stop " + std::to_string(stop.N);
  if (!chapterTitle.empty()) label += " \u00b7 " + chapterTitle;
  auto [code, cues] = codeNode(m, copy, label);
  if (def != nullptr) {
    json::Value d = json::Value::object();
    d["id"] = "def";
    d["enter"] = "cue";
    const std::string where =
        def->def.Path == stop.Path ? std::string("defined in this file") : "defined in " + lastPathElement(def->def.Path);
    d["title"] = clip(def->def.Symbol + ", " + where, 110);
    d["path"] = clip(def->def.Path, 290);
    // Numbering starts at the first row that has a new-side number, since removed rows carry 0. If
    // no row has one, it starts at 1.
    int first = 1;
    for (const Row& r : def->def.Rows) {
      if (r.New != 0) {
        first = r.New;
        break;
      }
    }
    d["first_line"] = first;
    std::vector<std::string> texts;
    for (const Row& r : def->def.Rows) texts.push_back(r.Text);
    d["source"] = clipSource(base::Join(texts, "\n"));
    if (std::string lang = languageOf(def->def.Path); !lang.empty()) d["language"] = lang;
    json::Value dh = json::Value::array();
    for (const Highlight& h : def->Highlights) {
      json::Value o = json::Value::object();
      o["id"] = h.ID;
      o["line"] = h.Line;
      if (h.Span > 1) o["span"] = std::min(h.Span, 200);
      if (!h.Word.empty()) o["tokens"] = json::Value::array({clip(h.Word, 118)});
      dh.push_back(std::move(o));
    }
    // The key is left out when there are no highlights, rather than set to an empty list.
    if (!dh.empty()) d["highlights"] = std::move(dh);
    code["definition"] = std::move(d);
    cues.push_back(detourCue(def->From, "build", "def"));
    // Tracks the one highlight lit at a time: moving from dh1 to dh2 emits an unlight and a light
    // on the same word, and repeating dh1 emits nothing.
    std::string lit;
    for (const Phrase& ph : def->Phrases) {
      if (!lit.empty() && lit != ph.Target) cues.push_back(detourCue(ph.Word, "unlight", lit));
      if (lit != ph.Target) cues.push_back(detourCue(ph.Word, "light", ph.Target));
      lit = ph.Target;
    }
    // A closing word of -1 means the definition stays open, so no dim cue is sent. The same holds
    // when it would close on the word that opened it.
    if (def->From < def->To) cues.push_back(detourCue(def->To, "dim", "def"));
  }
  json::Value children = json::Value::array();
  // With a single chapter there is no rail, and the code node becomes the first child instead of
  // the second.
  if (snap.Chapters.size() > 1) {
    json::Value r = rail(snap, stop.Chapter);
    // An empty bookmark, or one that matches no chapter in the snapshot, leaves the rail unmarked.
    const bool known = std::any_of(snap.Chapters.begin(), snap.Chapters.end(),
                                   [&](const Chapter& c) { return !bookmark.empty() && c.ID == bookmark; });
    if (known) {
      r["bookmark"] = std::string(bookmark);
      r["held"] = true;
    }
    children.push_back(std::move(r));
  }
  children.push_back(std::move(code));
  json::Value root = json::Value::object();
  root["type"] = "stack";
  root["spacing"] = 12;
  root["children"] = std::move(children);
  const std::string title = eyebrowOf(m.Subject) + ": " + (base::TrimSpace(stop.Title).empty() ? chapterTitle : stop.Title);
  const std::string summary = label + ": " + stop.Path + ", lines " + std::to_string(stop.From) + " to " +
                              std::to_string(stop.To) + ".";
  return newScene(title, summary, std::move(root), std::move(cues));
}

// Goes over the text in stages: restore words, note which definition is open at each marker, tag
// markers that belong to a definition, drop what can't be grounded, cut to length, and only then
// split speech from marks. Word positions are therefore those of the text actually spoken. What
// was refused is recorded in Dropped.
std::optional<Answer> groundDetour(const Material& m, const Tour& snap, const Stop& stop, std::string_view text,
                                   const Question& q) {
  const std::string placed = sayPlacedWords(text);
  const Snippet* sn = detourSnippet(m, stop.Snippet);
  // The whole snippet is preferred to the stop's rows because the model was shown all of it and
  // may point outside the stop's range.
  const std::vector<Row>& code = sn != nullptr ? sn->Rows : stop.Rows;
  // Holds pointers into the stop's definitions; if a symbol is listed twice, the later one wins.
  // The transparent comparator allows lookups by string_view.
  std::map<std::string, const Definition*, std::less<>> defs;
  for (const Definition& d : stop.Definitions) defs[d.Symbol] = &d;
  auto hasLine = [&](int n) {
    return n != 0 && std::any_of(code.begin(), code.end(), [n](const Row& r) { return r.New == n; });
  };

  // Which definition is open at each marker.
  std::vector<const Definition*> openAt;
  const Definition* open = nullptr;
  // This pass is run for its side effect and its result is discarded. It adds one entry for each
  // marker, unknown ones included, because the next pass walks the same text and pairs markers
  // with entries by position.
  replaceMarkers(placed, [&](std::string_view marker, std::string_view inner) {
    const std::string id = base::TrimSpace(inner);
    if (id == "back") {
      open = nullptr;
    } else if (std::optional<std::string> name = openName(id)) {
      // An unlisted name leaves the current definition open.
      if (auto found = defs.find(*name); found != defs.end()) open = found->second;
    }
    openAt.push_back(open);
    return std::string(marker);
  });

  Answer ans;
  std::map<std::string, std::string, std::less<>> table;
  std::size_t index = 0;
  std::string rewritten = replaceMarkers(placed, [&](std::string_view marker, std::string_view inner) {
    const Definition* at = index < openAt.size() ? openAt[index] : nullptr;
    ++index;
    const std::string id = base::TrimSpace(inner);
    int a = 0, b = 0;
    if (id.starts_with("w:")) {
      WordMarked wm = wordMarkers("[[" + id + "]]", at != nullptr ? at->Rows : code);
      ans.Dropped.insert(ans.Dropped.end(), wm.taken_out.begin(), wm.taken_out.end());
      std::string out = wm.text;
      for (const auto& [old, phrase] : wm.long_words) {
        const std::string fresh = "wx:" + std::to_string(table.size() + 1);
        table[fresh] = phrase;
        out = base::ReplaceAll(out, "[[" + old + "]]", "[[" + fresh + "]]");
      }
      // Tags the marker as pointing into the definition: "[[w:Config]]" becomes "[[def
      // w:Config]]". Line markers get the same prefix below.
      if (at != nullptr && !out.empty()) out.replace(0, 2, "[[def ");
      return out;
    }
    if (at != nullptr && lineMarker(id, a, b)) return "[[def " + id + "]]";
    return std::string(marker);
  });
  rewritten = unspoken(rewritten);

  // Decides which markers survive. The ids created above have to be accepted here too, or the
  // rewriting would cause its own markers to be refused. A line range on the stop's code needs
  // both of its ends to exist there.
  auto known = [&](std::string_view id) {
    int a = 0, b = 0;
    if (table.contains(id) || id == "back") return true;
    if (std::optional<std::string> name = openName(id)) return defs.contains(*name);
    if (id.starts_with("def ")) {
      std::string_view rest = id.substr(4);
      if (table.contains(rest) || rest.starts_with("w:")) return true;
      if (!lineMarker(rest, a, b)) return false;
      return std::any_of(stop.Definitions.begin(), stop.Definitions.end(), [a](const Definition& d) {
        return a >= d.Line && a <= std::max(d.End, d.Line + static_cast<int>(d.Rows.size()));
      });
    }
    if (id.starts_with("w:")) return true;
    return lineMarker(id, a, b) && hasLine(a) && hasLine(b);
  };
  auto [grounded, unknown] = catchup::groundLine(rewritten, known);
  ans.Dropped.insert(ans.Dropped.end(), unknown.begin(), unknown.end());
  // The cut is made while markers are still in the text, so a mark can't point past the last
  // spoken word.
  auto [spoken, marks] = catchup::SplitMarkers(limitWords(grounded, kDetourWords));
  if (base::TrimSpace(spoken).empty()) return std::nullopt;
  // Puts the real phrases back in place of the wx ids, keeping the def prefix, before highlights
  // are looked up.
  for (catchup::Mark& mk : marks) {
    if (auto found = table.find(mk.ID); found != table.end()) {
      mk.ID = "w:" + found->second;
    } else if (mk.ID.starts_with("def ")) {
      if (auto inner = table.find(std::string_view(mk.ID).substr(4)); inner != table.end()) mk.ID = "def w:" + inner->second;
    }
  }

  const Definition* opened = nullptr;
  // Both are word indexes, with -1 for "not yet". One definition is shown per answer: the first d:
  // marker opens it, the first back after that closes it, and later ones are skipped.
  int openedAt = -1, closedAt = -1;
  std::vector<catchup::Mark> stopMarks, defMarks;
  for (const catchup::Mark& mk : marks) {
    if (mk.ID == "back") {
      if (opened != nullptr && closedAt < 0) closedAt = mk.Word;
      continue;
    }
    if (std::optional<std::string> name = openName(mk.ID)) {
      if (auto found = defs.find(*name); found != defs.end() && opened == nullptr) {
        opened = found->second;
        openedAt = mk.Word;
      }
      continue;
    }
    if (mk.ID.starts_with("def ")) {
      // Strips the "def " prefix, so these marks look like ordinary ones when they are matched
      // against the definition's rows.
      defMarks.push_back({mk.ID.substr(4), mk.Word});
      continue;
    }
    stopMarks.push_back(mk);
  }
  // A tapped name opens its definition even if the answer forgot the marker. It opens on the first
  // word and stays open.
  if (opened == nullptr && !q.Symbol.empty()) {
    if (auto found = defs.find(q.Symbol); found != defs.end()) {
      opened = found->second;
      openedAt = 0;
    }
  }

  int from = stop.From, to = stop.To;
  for (const catchup::Mark& mk : stopMarks) {
    int a = 0, b = 0;
    if (!lineMarker(mk.ID, a, b)) continue;
    from = std::min(from, a - 2);
    to = std::max(to, b + 2);
  }
  if (q.Line > 0 && hasLine(q.Line)) {
    from = std::min(from, q.Line - 2);
    to = std::max(to, q.Line + 2);
  }
  // Too wide a window keeps its start and loses its end: 10 to 72 is 63 lines, so it becomes 10 to
  // 53.
  if (to - from + 1 > kDetourWindow) to = from + kDetourWindow - 1;
  std::vector<Row> rows = rowsBetween(code, from, to);
  if (rows.empty()) rows = stop.Rows;
  auto [hs, phrases] = highlights(rows, stopMarks, nullptr);
  // A tapped line is lit from the first word when the answer lit nothing itself and no definition
  // covers the code.
  if (phrases.empty() && q.Line > 0 && hasLine(q.Line) && opened == nullptr) {
    const std::string id = "h" + std::to_string(hs.size() + 1);
    hs.push_back(Highlight{id, q.Line, 1, ""});
    phrases.push_back(Phrase{0, id});
  }
  ans.Say = spoken;
  ans.Stop = stop.N;
  ans.Fallback = false;
  std::optional<openDef> od;
  if (opened != nullptr) {
    od.emplace();
    od->def = *opened;
    std::tie(od->Highlights, od->Phrases) = highlights(opened->Rows, defMarks, nullptr);
    // Code and definition highlights are numbered separately but share one cue list, so the
    // definition's ids get a "d" in front: h1 becomes dh1. Phrase targets need the same change to
    // keep matching.
    for (Highlight& h : od->Highlights) h.ID = "d" + h.ID;
    for (Phrase& p : od->Phrases) p.Target = "d" + p.Target;
    od->From = openedAt;
    od->To = closedAt;
  }
  ans.Scene = detourScene(m, snap, stop, rows, hs, phrases, od ? &*od : nullptr, q.Bookmark);
  return ans;
}

// In a diff, an added row 12 prints as "  12 + text" and an unchanged one as "  12  text".
void writeRows(std::string& out, const std::vector<Row>& rows, bool diff) {
  char num[16];
  for (const Row& r : rows) {
    // Removed rows print without a number, which leaves the model nothing to put in a line marker
    // for them.
    if (diff && r.Kind == '-') {
      out += "     - " + r.Text + "\n";
      continue;
    }
    std::snprintf(num, sizeof num, "%4d", r.New);
    out += std::string(num) + (diff && r.Kind == '+' ? " + " : "  ") + r.Text + "\n";
  }
}

// Writes the gist, then each stop in play with its notes, code and definitions, then earlier
// exchanges, and the question last.
std::string detourInput(const Material& m, const Tour& snap, const std::vector<const Stop*>& inPlay, const Question& q) {
  std::string out = "Walkthrough of: " + m.Subject.Name + " (" + kindPhrase(m.Subject.Kind) + "). " + snap.Gist + "\n";
  for (const Stop* st : inPlay) {
    const Snippet* sn = detourSnippet(m, st->Snippet);
    out += "\n[stop " + std::to_string(st->N) + "] " + (base::TrimSpace(st->Title).empty() ? "untitled" : st->Title) +
           ", " + st->Path;
    for (const Chapter& c : snap.Chapters) {
      if (c.ID == st->Chapter) out += ", chapter " + base::Quote(c.Title);
    }
    out += "\nYou said: " + st->Say + "\n";
    if (st->Deeper && !st->Deeper->Say.empty()) out += "Deeper note: " + st->Deeper->Say + "\n";
    out += "Code:\n";
    // Has to choose the same rows as groundDetour, so that the numbers the model reads are numbers
    // it may point at.
    if (sn != nullptr) {
      writeRows(out, sn->Rows, sn->Diff);
    } else {
      writeRows(out, st->Rows, false);
    }
    if (!st->Definitions.empty()) {
      out += "Openable definitions:\n";
      char num[16];
      for (const Definition& d : st->Definitions) {
        out += "  " + d.Symbol + ", in " + d.Path + " at line " + std::to_string(d.Line) + ":\n";
        for (std::size_t i = 0; i < d.Rows.size() && i < kDefinitionRowsShown; ++i) {
          std::snprintf(num, sizeof num, "%4d", d.Rows[i].New);
          out += "    " + std::string(num) + "  " + d.Rows[i].Text + "\n";
        }
      }
    }
  }
  if (!q.Before.empty()) {
    out += "\nAlready asked in this detour:\n";
    for (const Exchange& e : q.Before) out += "Tavi: " + e.Q + "\nYou: " + e.A + "\n";
  }
  out += "\n";
  // A tapped name takes precedence, then a tapped line without text; a line that comes with typed
  // text is treated as a typed question.
  if (!q.Symbol.empty()) {
    out += "Tavi tapped the name " + base::Quote(q.Symbol) + " on stop " + std::to_string(q.Stop) +
           ": open its definition and say what it is and how stop " + std::to_string(q.Stop) + " uses it.\n";
  } else if (q.Line > 0 && q.Text.empty()) {
    out += "Tavi tapped line " + std::to_string(q.Line) + " of stop " + std::to_string(q.Stop) +
           ": explain that line more deeply, one level further than you did.\n";
  } else {
    out += "Tavi asks: " + q.Text + "\n";
    if (q.Stop > 0) out += "(Stop " + std::to_string(q.Stop) + " was on screen when he asked.)\n";
  }
  return out;
}

// Tries the tapped definition first, then the stop's deeper note, then a fixed apology over the
// stop's own rows. It returns an answer in every case, with Fallback set.
Answer plainDetour(const Material& m, const Tour& snap, const Stop& stop, const Question& q) {
  if (!q.Symbol.empty()) {
    for (const Definition& d : stop.Definitions) {
      if (d.Symbol != q.Symbol) continue;
      // The sentence carries a marker and goes through groundDetour like a model's answer, so the
      // definition opens by the same route.
      const std::string words =
          "[[d:" + d.Symbol + "]]" + d.Symbol + " is defined in " + lastPathElement(d.Path) + ", here.";
      if (std::optional<Answer> a = groundDetour(m, snap, stop, words, q)) {
        a->Fallback = true;
        return *a;
      }
    }
  }
  Answer a;
  a.Stop = stop.N;
  a.Fallback = true;
  if (stop.Deeper && !stop.Deeper->Say.empty()) {
    a.Say = stop.Deeper->Say;
    a.Scene = detourScene(m, snap, stop, stop.Deeper->Rows, stop.Deeper->Highlights, stop.Deeper->Phrases, nullptr,
                          q.Bookmark);
    return a;
  }
  a.Say = "I couldn't work that out from the code we've seen.";
  a.Scene = detourScene(m, snap, stop, stop.Rows, stop.Highlights, {}, nullptr, q.Bookmark);
  return a;
}

namespace {

// Stop stays 0 if the reply can't be decoded.
struct detourReply {
  int Stop = 0;
  std::string Say;
};
void from_json(json::Reader& r, detourReply& v) {
  r.Read("stop", v.Stop);
  r.Read("say", v.Say);
}

}  // namespace

// Makes at most one call to complete; any failure ends in a plain answer rather than an error to
// the caller.
Answer Planner::Detour(const base::Context& ctx, const Material& m, const Tour& tour, const Question& q) const {
  // The pointers in inPlay refer to stops inside this snapshot, so it must stay alive and
  // unchanged until the answer is built.
  const Tour snap = tour.Snapshot();
  std::vector<const Stop*> inPlay;
  for (const Stop& st : snap.Stops) {
    // A picture stop with no snippet has no code to answer from.
    if (st.Kind == "visual" && st.Visual && detourSnippet(m, st.Snippet) == nullptr) continue;
    // Stops beyond the covered ones are held back, except the one on screen. With 3 covered and
    // stop 5 showing, stops 1, 2, 3 and 5 are in play. A count of 0 sets no limit.
    if (q.Covered > 0 && st.N > q.Covered && st.N != q.Stop) continue;
    inPlay.push_back(&st);
  }
  if (inPlay.empty()) {
    // Returns before the model is called, and the answer has no scene.
    Answer a;
    a.Say = "We haven't looked at any code yet, so I can't show you that.";
    a.Fallback = true;
    return a;
  }
  auto byNumber = [&](int n) -> const Stop* {
    for (const Stop* st : inPlay) {
      if (st->N == n) return st;
    }
    return nullptr;
  };
  base::Result<std::string> reply = complete(ctx, kDetourSystem, detourInput(m, snap, inPlay, q), "detour");
  detourReply parsed;
  std::optional<base::Error> failure;
  if (reply) {
    if (base::Result<detourReply> d = json::Decode<detourReply>(jsonObject(*reply))) {
      parsed = *d;
    } else {
      failure = d.error();
    }
  } else {
    failure = reply.error();
  }
  // A number that isn't in play gives null, which leads to the plain answer below.
  const Stop* chosen = failure ? nullptr : byNumber(parsed.Stop);
  // A tap is about the stop it was made on, so that stop overrides the model's choice whenever it
  // is in play.
  if (!q.Symbol.empty() || (q.Line > 0 && q.Text.empty())) {
    if (const Stop* tapped = byNumber(q.Stop)) chosen = tapped;
  }
  if (!failure && chosen != nullptr && !base::TrimSpace(parsed.Say).empty()) {
    if (std::optional<Answer> a = groundDetour(m, snap, *chosen, parsed.Say, q)) return *a;
  }
  if (failure) logf("walk: detour %q: %v", base::TrimSpace(q.Text).empty() ? q.Symbol : q.Text, *failure);
  // Falls back from the chosen stop to the one on screen and then to the last in play, which
  // exists because the empty case returned earlier.
  const Stop* plain = chosen != nullptr ? chosen : byNumber(q.Stop);
  if (plain == nullptr) plain = inPlay.back();
  return plainDetour(m, snap, *plain, q);
}

}  // namespace pellora::walk
