/*
 * Builds the JSON scenes that show a walkthrough and the progress of planning one. ProgressScene
 * stacks a checklist and, when there is material, a file tree, then has newScene wrap them with a
 * title and summary. codeNode turns a stop into a code or diff node and returns its cues
 * separately, because newScene stores cues at the top of the document rather than in a node. Cues
 * refer to highlights by id, so highlights are settled first. Texts are clipped on the way in,
 * mostly through clip and clipFit.
 */
#include "walk/scenes.h"

#include <algorithm>
#include <set>

#include "catchup/text.h"
#include "walk/code.h"
#include "walk/roles.h"
#include "walk/text.h"

namespace pellora::walk {

namespace {

constexpr std::size_t kMaxTreeFiles = 60;
// Counted in bytes of the joined source, including line breaks and diff markers.
constexpr std::size_t kSourceLimit = 19000;
constexpr int kMaxSpan = 200;
constexpr int kFoldMinLines = 12;
constexpr int kMaxFolds = 20;

// An empty text counts as blank. The unsigned char parameter matters: std::isspace is undefined
// for negative values, which bytes of UTF-8 text can be where char is signed.
bool blankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// An unknown status gives an empty string, which fileTree takes as a sign to leave the field out.
std::string fileStatus(std::string_view status) {
  if (status == "new file") return "added";
  if (status == "modified") return "modified";
  if (status == "deleted") return "removed";
  if (status == "renamed") return "renamed";
  return "";
}

// A stop draws as a diff when it is a hunk, or a closing look whose rows
// carry changes.
bool drawsAsDiff(const Stop& st) {
  if (st.Kind == "diff") return true;
  if (st.Kind != "close") return false;
  return std::any_of(st.Rows.begin(), st.Rows.end(), [](const Row& r) { return r.Kind == '+' || r.Kind == '-'; });
}

}  // namespace

// One unit is reserved for the ellipsis, which is one character but three bytes. With n = 80 the
// text keeps at most 79 bytes, so the result has at most 80 characters yet may take 82 bytes.
std::string clipFit(std::string_view text, std::size_t n) { return clip(text, n > 0 ? n - 1 : 0); }

json::Value newScene(std::string_view title, std::string_view summary, json::Value root, json::Value cues) {
  json::Value doc = json::Value::object();
  doc["format"] = "pellora.scene/0";
  doc["minor"] = 3;
  doc["title"] = clip(title, 190);
  // A blank summary falls back to the title, so the field is filled whenever the title is.
  doc["summary"] = clip(blankText(summary) ? title : summary, 590);
  doc["root"] = std::move(root);
  // Anything but a non-empty array leaves "cues" out, so callers with no cues can pass an empty
  // array.
  if (cues.is_array() && !cues.empty()) doc["cues"] = std::move(cues);
  return doc;
}

std::string eyebrowOf(const Subject& s) {
  if (s.Kind == Kind("pr")) {
    if (!s.Project.empty()) return "A tour of " + s.Project + " #" + std::to_string(s.Number);
    return "A tour of #" + std::to_string(s.Number);
  }
  if (s.Kind == Kind("repo")) return "The lay of the land in " + s.Name;
  if (s.Kind == Kind("session")) return "What the session changed";
  if (!s.Project.empty()) return "A tour in " + s.Project;
  return "A tour";
}

// Uses the true minus sign U+2212, not a hyphen. Counts of 3 and 2 give "+3 −2", a zero side is
// left out, and two zeros give an empty string, which codeNode checks for.
std::string changeText(int add, int del) {
  const std::string minus = "\u2212";
  if (add > 0 && del > 0) return "+" + std::to_string(add) + " " + minus + std::to_string(del);
  if (add > 0) return "+" + std::to_string(add);
  if (del > 0) return minus + std::to_string(del);
  return "";
}

std::optional<json::Value> fileTree(const Material& m) {
  json::Value files = json::Value::array();
  std::set<std::string, std::less<>> taken;
  for (const auto& u : m.Units) {
    if (files.size() >= kMaxTreeFiles) break;
    // Null units are skipped, and of several units with the same path only the first is listed.
    // The check uses the full path, before clipping could make two paths look alike.
    if (!u || !taken.insert(u->Path).second) continue;
    json::Value e = json::Value::object();
    e["id"] = "t-" + u->ID;
    e["path"] = clip(u->Path, 290);
    if (std::string st = fileStatus(u->Status); !st.empty()) e["status"] = st;
    // Line counts come first; the number of files stands in only when a unit has no counted lines.
    if (u->Add + u->Del > 0) {
      e["change"] = changeText(u->Add, u->Del);
    } else if (u->Files > 0) {
      e["change"] = plural(u->Files, "file");
    }
    if (u->Role == "docs" || u->Role == "generated") e["muted"] = true;
    files.push_back(std::move(e));
  }
  // A tree with fewer than two entries is not worth a node. Callers must handle the empty result,
  // as ProgressScene does.
  if (files.size() < 2) return std::nullopt;
  json::Value tree = json::Value::object();
  tree["type"] = "filetree";
  tree["id"] = "files";
  tree["files"] = std::move(files);
  if (std::string root = clip(catchup::orStr(m.Subject.Project, m.Subject.Repo), 78); !root.empty()) tree["root"] = root;
  return tree;
}

// m may be null, which leaves out the file tree. Finished steps come first and are checked; the
// current one follows unchecked. Numbering runs on across both, so with two steps done the current
// one is "p3".
json::Value ProgressScene(const Material* m, const Progress& p) {
  json::Value items = json::Value::array();
  int n = 0;
  for (const std::string& step : p.Done) {
    json::Value item = json::Value::object();
    item["id"] = "p" + std::to_string(++n);
    item["title"] = clip(step, 120);
    item["checked"] = true;
    items.push_back(std::move(item));
  }
  if (!p.Step.empty()) {
    json::Value item = json::Value::object();
    item["id"] = "p" + std::to_string(++n);
    // The ellipsis is added before clipping. If the step is too long, clip cuts that one off and
    // adds its own, so only one shows.
    item["title"] = clip(p.Step + "…", 120);
    items.push_back(std::move(item));
  }
  const std::string title = p.Subject ? "Planning a tour of " + p.Subject->Name : "Planning a walkthrough";
  json::Value checklist = json::Value::object();
  checklist["type"] = "checklist";
  checklist["id"] = "steps";
  checklist["eyebrow"] = clipFit(title, 80);
  checklist["items"] = std::move(items);

  json::Value children = json::Value::array();
  children.push_back(std::move(checklist));
  if (m != nullptr) {
    if (std::optional<json::Value> tree = fileTree(*m)) children.push_back(std::move(*tree));
  }
  json::Value root = json::Value::object();
  root["type"] = "stack";
  root["spacing"] = 14;
  root["children"] = std::move(children);
  const std::string summary = title + ": " + (blankText(p.Step) ? std::string("working") : p.Step) + ".";
  return newScene(title, summary, std::move(root), json::Value::array());
}

// Cuts after the last full line found within the limit, leaving off its line break. If there is no
// break to cut at, or only one at the very start, the head is kept up to the limit.
std::string clipSource(std::string_view text) {
  if (text.size() <= kSourceLimit) return std::string(text);
  std::string_view head = text.substr(0, kSourceLimit);
  std::size_t nl = head.rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return std::string(head);
  return std::string(head.substr(0, nl));
}

json::Value foldsFor(const Stop& st) {
  std::set<int> lit;
  for (const Highlight& h : st.Highlights) {
    // A span below 1 still covers its own line, here and in codeNode.
    const int span = std::max(h.Span, 1);
    for (int l = h.Line; l < h.Line + span; ++l) lit.insert(l);
  }
  json::Value folds = json::Value::array();
  bool open = false;
  int first = 0, last = 0;
  auto close = [&] {
    if (open && last - first + 1 >= kFoldMinLines && static_cast<int>(folds.size()) < kMaxFolds) {
      json::Value f = json::Value::object();
      f["id"] = "fold-" + std::to_string(folds.size() + 1);
      f["from"] = first;
      f["through"] = last;
      f["note"] = "comments";
      folds.push_back(std::move(f));
    }
    open = false;
  };
  for (const Row& r : st.Rows) {
    const bool foldable = r.Kind != '-' && isComment(r.Text) && !blankText(r.Text) && !lit.contains(r.New);
    if (!foldable) {
      close();
      continue;
    }
    if (!open) {
      open = true;
      first = r.New;
    }
    last = r.New;
  }
  // A run that reaches the last row has no later row to end it, so it is closed here.
  close();
  return folds;
}

std::pair<json::Value, json::Value> codeNode(const Material& m, const Stop& st, std::string_view eyebrow) {
  const bool diff = drawsAsDiff(st);
  std::string source;
  for (std::size_t i = 0; i < st.Rows.size(); ++i) {
    if (i > 0) source += '\n';
    // In a diff each row starts with its marker, and context rows get a space so that the text
    // stays aligned.
    if (diff) source += st.Rows[i].Kind == '+' ? '+' : st.Rows[i].Kind == '-' ? '-' : ' ';
    source += st.Rows[i].Text;
  }
  int firstNew = 0, firstOld = 0;
  for (const Row& r : st.Rows) {
    // Zero means the row has no line on that side, as with a removed row on the new side, so the
    // first non-zero number is taken for each side.
    if (firstNew == 0 && r.New != 0) firstNew = r.New;
    if (firstOld == 0 && r.Old != 0) firstOld = r.Old;
  }

  json::Value node = json::Value::object();
  node["type"] = diff ? "diff" : "code";
  node["id"] = "code";
  node["eyebrow"] = clipFit(eyebrow, 80);
  node["path"] = clip(st.Path, 290);
  node["source"] = clipSource(source);
  if (!st.Lang.empty()) node["language"] = st.Lang;
  if (!st.Status.empty()) node["status"] = clipFit(st.Status, 40);
  if (st.Lang == "java" || st.Lang == "kotlin") node["wrap"] = false;
  node["first_line"] = firstNew != 0 ? firstNew : 1;
  if (diff && firstOld > 0) node["old_first_line"] = firstOld;
  if (diff) {
    // The change text comes from the whole unit, found through the stop's snippet, and not from
    // the rows shown. If either lookup fails, the field is left out.
    auto sn = std::find_if(m.Snippets.begin(), m.Snippets.end(), [&](const auto& s) { return s && s->ID == st.Snippet; });
    if (sn != m.Snippets.end()) {
      auto un = std::find_if(m.Units.begin(), m.Units.end(), [&](const auto& u) { return u && u->ID == (*sn)->Unit; });
      if (un != m.Units.end()) {
        if (std::string change = changeText((*un)->Add, (*un)->Del); !change.empty()) node["change"] = change;
      }
    }
  }

  json::Value highlights = json::Value::array();
  std::set<std::string, std::less<>> kept;
  for (const Highlight& h : st.Highlights) {
    const bool present = std::any_of(st.Rows.begin(), st.Rows.end(), [&](const Row& r) { return r.New == h.Line; });
    // A highlight whose first line is not among the rows is dropped. Its id never enters kept, so
    // phrases aimed at it produce no cues.
    if (!present) continue;
    int span = std::max(h.Span, 1);
    if (diff) {
      const int lastLine = h.Line + span - 1;
      int firstRow = -1, lastRow = -1;
      for (int i = 0; i < static_cast<int>(st.Rows.size()); ++i) {
        const Row& r = st.Rows[i];
        if (firstRow < 0 && r.New == h.Line) firstRow = i;
        if (r.New > 0 && r.New <= lastLine) lastRow = i;
      }
      span = (firstRow < 0 || lastRow < firstRow) ? 1 : lastRow - firstRow + 1;
    }
    json::Value o = json::Value::object();
    o["id"] = h.ID;
    o["line"] = h.Line;
    if (span > 1) o["span"] = std::min(span, kMaxSpan);
    if (!h.Word.empty()) o["tokens"] = json::Value::array({clip(h.Word, 118)});
    highlights.push_back(std::move(o));
    kept.insert(h.ID);
  }
  if (!highlights.empty()) node["highlights"] = std::move(highlights);
  if (json::Value folds = foldsFor(st); !folds.empty()) node["folds"] = std::move(folds);

  json::Value cues = json::Value::array();
  std::string previous;
  auto cue = [&](int word, const char* what, const std::string& target) {
    json::Value c = json::Value::object();
    c["word"] = word;
    c["do"] = what;
    c["target"] = target;
    cues.push_back(std::move(c));
  };
  for (const Phrase& ph : st.Phrases) {
    // A skipped phrase leaves previous alone, so the highlight lit before it stays on.
    if (!kept.contains(ph.Target)) continue;
    // The old highlight goes out on the same word that lights the new one. Targets A, A, B give
    // light A, then unlight A and light B; the repeated A adds nothing, and the last highlight is
    // not put out here.
    if (!previous.empty() && previous != ph.Target) cue(ph.Word, "unlight", previous);
    if (previous != ph.Target) cue(ph.Word, "light", ph.Target);
    previous = ph.Target;
  }
  return {std::move(node), std::move(cues)};
}

}  // namespace pellora::walk
