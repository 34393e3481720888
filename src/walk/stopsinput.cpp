/*
 * Writes the material, the chapters and the budget out as one plain text. Facts, chapters,
 * snippets and pictures each carry their ID in square brackets, so an answer can refer back to
 * them. Chapters come before snippets because they yield the map from unit to chapter that labels
 * each snippet and decides whether it is left out. The text ends with the number of stops the
 * budget allows.
 */
#include <cstdio>
#include <map>

#include "base/strings.h"
#include "walk/outline.h"
#include "walk/roles.h"
#include "walk/stops.h"

namespace pellora::walk {

namespace {

// The format must take exactly one int. Only the number goes through the 32-byte buffer; the text
// is appended afterwards, so it may be of any length and hold percent signs.
std::string numbered(const char* format, int n, const std::string& text) {
  char head[32];
  std::snprintf(head, sizeof head, format, n);
  return head + text + "\n";
}

// An edge may point at a node that isn't listed; its ID then stands in for the name.
std::string nodeName(const Visual& v, const std::string& id) {
  for (const Node& n : v.Nodes) {
    if (n.ID == id) return n.Name;
  }
  return id;
}

std::string laneName(const Visual& v, int index) {
  return index >= 0 && index < static_cast<int>(v.Lanes.size()) ? v.Lanes[index] : std::string();
}

}  // namespace

std::string stopsInput(const Material& m, const std::vector<Chapter>& chapters, const Budget& b) {
  const Subject& s = m.Subject;
  std::string out = "Walkthrough of: " + s.Name + ", in project " + projectOf(s) + " (" + kindPhrase(s.Kind) +
                    ").\nTitle: " + m.Title + "\nSize: " + m.Stats + "\n";
  if (!s.Question.empty()) out += "Tavi asked about: " + s.Question + "\n";
  out += "\nFacts:\n";
  for (const Fact& f : m.Facts) out += "[" + f.ID + "] " + clip(f.Text, 700) + "\n";

  out += "\nChapters, in order:\n";
  // Unit ID to chapter ID. A unit listed by two chapters ends up with the later one.
  std::map<std::string, std::string, std::less<>> chapterOf;
  for (const Chapter& c : chapters) {
    out += "[" + c.ID + "] " + c.Title + " (" + c.Treatment + "): " + base::Join(c.Paths, ", ");
    if (!c.Covers.empty()) out += ". " + c.Covers;
    out += "\n";
    for (const std::string& u : c.Units) chapterOf[u] = c.ID;
  }

  out += "\nSnippets:\n";
  for (const auto& sn : m.Snippets) {
    auto found = chapterOf.find(sn->Unit);
    const std::string chapter = found != chapterOf.end() ? found->second : "";
    // A snippet of a skipped chapter is left out, though the chapter itself stays listed above. A
    // snippet whose unit is in no chapter is kept, with a blank chapter name.
    bool skipped = false;
    for (const Chapter& c : chapters) skipped = skipped || (c.ID == chapter && c.Treatment == "skip");
    if (skipped) continue;
    auto [first, last] = sn->Span();
    out += "\n[" + sn->ID + "] " + sn->Path + ", chapter " + chapter + ", lines " + std::to_string(first) + "-" +
           std::to_string(last);
    if (!sn->Status.empty()) out += ", " + sn->Status;
    if (!sn->Note.empty()) out += ", " + sn->Note;
    out += ":\n";
    for (const Row& r : sn->Rows) {
      if (!sn->Diff) {
        out += numbered("%4d  ", r.New, r.Text);
      } else if (r.Kind == '-') {
        out += "     - " + r.Text + "\n";
      } else if (r.Kind == '+') {
        out += numbered("%4d + ", r.New, r.Text);
      } else {
        out += numbered("%4d   ", r.New, r.Text);
      }
    }
  }

  if (!m.Visuals.empty()) {
    out += "\nPictures of the structure:\n";
    for (const auto& v : m.Visuals) {
      out += "[" + v->ID + "] " + v->Title;
      if (!v->Snippet.empty()) out += " (from " + v->Snippet + ")";
      out += ":";
      for (const Message& msg : v->Messages) {
        out += " [" + msg.ID + "] " + laneName(*v, msg.From) + " to " + laneName(*v, msg.To) + ": " + msg.Label +
               ", line " + std::to_string(msg.Line) + ";";
      }
      for (const Node& n : v->Nodes) out += " [" + n.ID + "] " + n.Name + ";";
      for (const Edge& e : v->Edges) out += " [" + e.ID + "] " + nodeName(*v, e.From) + " calls " + nodeName(*v, e.To) + ";";
      out += "\n";
    }
  }
  out += "\nAt most " + std::to_string(b.Stops()) + " stops.\n";
  return out;
}

}  // namespace pellora::walk
