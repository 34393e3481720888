/*
 * Turns gathered material into the text sent for the outline call, and turns the reply back into
 * numbered chapters. outlineInput writes the ids of facts, units and groups in square brackets;
 * the model answers with those ids and chaptersFrom looks its unit ids up in the same material, so
 * the printed ids and the looked-up ids must stay the same. partialGist serves the time before the
 * reply is complete, reading its first string while the rest is still arriving.
 */
#include "walk/outline.h"

#include <re2/re2.h>

#include <set>

#include "base/strings.h"
#include "catchup/text.h"
#include "json/parse.h"
#include "json/record.h"
#include "walk/roles.h"

namespace pellora::walk {

void from_json(json::Reader& r, modelChapter& v) {
  r.Read("id", v.ID);
  r.Read("title", v.Title);
  r.Read("covers", v.Covers);
  r.Read("units", v.Units);
  r.Read("treatment", v.Treatment);
  r.Read("why", v.Why);
}

void from_json(json::Reader& r, modelOutline& v) {
  r.Read("gist", v.Gist);
  r.Read("chapters", v.Chapters);
  r.Read("map", v.Map);
}

std::string kindPhrase(std::string_view kind) {
  if (kind == "pr") return "a pull request";
  if (kind == "file") return "a file or folder";
  if (kind == "flow") return "a feature or flow across files";
  if (kind == "repo") return "the whole repository";
  if (kind == "branch") return "a branch's changes";
  if (kind == "symbol") return "one definition, with its callers and what it calls";
  if (kind == "session") return "what a coding session changed";
  return std::string(kind);
}

std::string projectOf(const Subject& s) { return base::TrimSpace(s.Project).empty() ? s.Repo : s.Project; }

std::string outlineInput(const Material& m, const Budget& b) {
  const Subject& s = m.Subject;
  std::string out = "Walkthrough of: " + s.Name + ", in project " + projectOf(s) + " (" + kindPhrase(s.Kind) + ").\n";
  if (!s.Question.empty()) out += "Tavi asked about: " + s.Question + "\n";
  out += "Title: " + m.Title + "\nSize: " + m.Stats + "\n";
  out += "Time: about " + std::to_string(b.Seconds) + " seconds to hear, which is about " + std::to_string(b.Stops()) +
         " stops.\n";
  // Plan in plan.cpp marks a tour as big from the same 1000 lines, so the two limits belong
  // together.
  if (m.Lines >= 1000) {
    out += "This is large (" + std::to_string(m.Lines) + " lines). Skim and skip generously so the tour stays watchable.\n";
  }
  if (!m.Missing.empty()) out += "Could not read: " + base::Join(m.Missing, ", ") + ".\n";
  if (!m.Picked.empty()) out += "The pieces were chosen as the flow, in order: " + m.Picked + "\n";
  out += "\nFacts:\n";
  for (const Fact& f : m.Facts) out += "[" + f.ID + "] " + f.Text + "\n";
  out += "\nUnits:\n";
  for (const auto& u : m.Units) {
    std::vector<std::string> desc;
    if (!u->Status.empty()) desc.push_back(u->Status);
    desc.push_back(u->Role);
    if (u->Add + u->Del > 0) desc.push_back("+" + std::to_string(u->Add) + " -" + std::to_string(u->Del));
    if (u->Files > 0) {
      desc.push_back(plural(u->Files, "file"));
      desc.push_back(std::to_string(u->Lines) + " of code");
    } else if (u->Lines > 0) {
      desc.push_back(plural(u->Lines, "line"));
    }
    if (u->Comments > 0 && u->Add > 0) {
      desc.push_back(std::to_string(u->Comments) + " of its " + std::to_string(u->Add) + " added lines are comments");
    }
    if (!u->Note.empty()) desc.push_back(u->Note);
    out += "[" + u->ID + "] " + u->Path + " (" + base::Join(desc, ", ") + ")";
    if (!u->Defs.empty()) out += "; defines " + base::Join(u->Defs, ", ");
    out += "\n";
  }
  out += "\nSuggested chapters:\n";
  for (const auto& g : m.Groups) {
    out += "[" + g->ID + "] " + g->Name + ": " + base::Join(g->Units, " ") + ", " + g->Treatment;
    if (!g->Why.empty()) out += " (" + g->Why + ")";
    out += "\n";
  }
  return out;
}

Chapters chaptersFrom(const Material& m, const modelOutline* outline) {
  Chapters out;
  // Raw pointers into m.Units, valid only while m lives; with a repeated id, emplace keeps the
  // first unit.
  std::map<std::string, const Unit*, std::less<>> units;
  for (const auto& u : m.Units) units.emplace(u->ID, u.get());
  std::set<std::string, std::less<>> placed;

  if (outline != nullptr) {
    for (const modelChapter& mc : outline->Chapters) {
      std::vector<std::string> kept;
      for (const std::string& raw : mc.Units) {
        std::string id = base::TrimSpace(raw);
        // An id the material lacks counts as dropped. A repeat of a placed one, just below, is
        // passed over without being counted, so the first chapter to name a unit keeps it.
        if (!units.contains(id)) {
          ++out.dropped;
          continue;
        }
        if (!placed.insert(id).second) continue;
        kept.push_back(std::move(id));
      }
      // A chapter left without units takes no number and adds no entry to ids, which groundMap
      // later uses to check map markers.
      if (kept.empty()) continue;
      std::string treatment = base::ToLower(base::TrimSpace(mc.Treatment));
      if (treatment != "tour" && treatment != "skim" && treatment != "skip") treatment.clear();
      Chapter c;
      // Numbers follow the kept chapters, not the model's own ids: if c2 is left out, c3 becomes
      // g2, and ids records c3 to g2.
      c.ID = "g" + std::to_string(out.list.size() + 1);
      c.Title = clip(catchup::oneLine(mc.Title), 48);
      c.Covers = clip(catchup::oneLine(mc.Covers), 120);
      c.Why = clip(catchup::oneLine(mc.Why), 90);
      c.Treatment = std::move(treatment);
      c.Units = std::move(kept);
      if (std::string id = base::TrimSpace(mc.ID); !id.empty()) out.ids[id] = c.ID;
      out.list.push_back(std::move(c));
    }
  }
  // Reached with no outline, and also with one whose chapters all lost their units; either way the
  // suggested groups become the chapters.
  if (out.list.empty()) {
    placed.clear();
    for (const auto& g : m.Groups) {
      Chapter c;
      c.ID = "g" + std::to_string(out.list.size() + 1);
      c.Title = g->Name;
      c.Treatment = g->Treatment;
      c.Why = g->Why;
      c.Units = g->Units;
      out.ids[g->ID] = c.ID;
      placed.insert(g->Units.begin(), g->Units.end());
      out.list.push_back(std::move(c));
    }
  }
  // Whatever no chapter took is gathered into one last skipped chapter, so a unit the model forgot
  // still shows up in the tour.
  std::vector<std::string> rest;
  for (const auto& u : m.Units) {
    if (!placed.contains(u->ID)) rest.push_back(u->ID);
  }
  if (!rest.empty()) {
    Chapter c;
    c.ID = "g" + std::to_string(out.list.size() + 1);
    c.Title = "Everything else";
    c.Treatment = "skip";
    c.Why = "not part of the story";
    c.Units = std::move(rest);
    out.list.push_back(std::move(c));
  }

  for (std::size_t i = 0; i < out.list.size(); ++i) {
    Chapter& c = out.list[i];
    int quiet = 0, light = 0, comments = 0;
    std::set<std::string, std::less<>> paths;
    for (const std::string& id : c.Units) {
      auto found = units.find(id);
      if (found == units.end()) continue;
      const Unit& u = *found->second;
      if (u.Role == "docs" || u.Role == "generated") ++quiet;
      if (u.Role == "test" || u.Role == "config") ++light;
      c.Add += u.Add;
      c.Del += u.Del;
      c.Lines += u.Lines;
      comments += u.Comments;
      // Two units on one path count as one file, while a folder unit adds its whole file count:
      // a.go twice and a folder of 4 make 5.
      const bool first = paths.insert(u.Path).second;
      if (u.Files > 0) {
        c.Files += u.Files;
      } else if (first) {
        c.Files += 1;
      }
      if (first) c.Paths.push_back(u.Path);
    }
    if (c.Treatment.empty()) {
      c.Treatment = "tour";
      const int all = static_cast<int>(c.Units.size());
      // Only a chapter made wholly of docs or generated units is skipped, and one wholly of tests
      // or config is skimmed; one doc and one test together give a tour.
      if (all == quiet) {
        c.Treatment = "skip";
      } else if (all == light) {
        c.Treatment = "skim";
      }
    }
    // Noted from 100 added lines up, when at least half are comments: 150 added with 80 comments
    // passes since 150 <= 160, but 70 comments give 140 and no note.
    if (c.Add >= 100 && c.Add <= 2 * comments) {
      c.Note = std::to_string(comments) + " of its " + std::to_string(c.Add) + " added lines are comments";
    }
    if (c.Title.empty()) c.Title = "Part " + std::to_string(i + 1);
  }
  return out;
}

std::optional<std::string> partialGist(std::string_view reply) {
  // The gist must be the first key after a brace, and its closing quote must have arrived. A
  // backslash is matched together with the character after it, so an escaped quote does not end
  // the string early.
  static const RE2 re(R"re(\{\s*"gist"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  std::string body;
  if (!RE2::PartialMatch(reply, re, &body)) return std::nullopt;
  // Putting the quotes back lets the JSON parser decode the escapes; a bad one such as \x gives
  // nullopt.
  base::Result<json::Value> v = json::Parse("\"" + body + "\"");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace pellora::walk
