/*
 * Turns a material's units into an ordered list of chapters. defaultGroups picks one of three
 * strategies by the subject's kind, and each strategy appends to a GroupList, so the order of the
 * add calls sets both the order of the chapters and their ids. The code of a change goes through
 * splitByFolder, which finds the units' common folder, buckets them by the next path segment and
 * ranks the buckets by weight. Groups hold unit ids rather than units, and a material without
 * units gives no groups.
 */
#include "walk/groups.h"

#include <algorithm>
#include <map>

namespace pellora::walk {
namespace {

// The directory of a slash-separated path, "." when it has none.
std::string folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// The last segment of a path: "src/api" gives "api", and an empty path gives ".".
std::string lastOf(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The rank of a part in splitByFolder: a plain sum over its units, so an empty part weighs 0.
int weightOf(const folderPart& p) {
  int w = 0;
  for (const auto& u : p.units) w += u->Add + u->Del + u->Lines;
  return w;
}

struct GroupList {
  std::vector<std::shared_ptr<Group>> groups;
  Group& add(std::string name, std::string role, std::string treatment, std::string why = "") {
    auto g = std::make_shared<Group>();
    // Ids follow the position in the list, so groups may be dropped only from the end, as
    // pieceGroups does; removing one elsewhere would leave a gap.
    g->ID = "g" + std::to_string(groups.size() + 1);
    g->Name = std::move(name);
    g->Role = std::move(role);
    g->Treatment = std::move(treatment);
    g->Why = std::move(why);
    groups.push_back(g);
    // The group lives on the heap behind a shared_ptr, so this reference stays valid when a later
    // add makes the vector grow.
    return *g;
  }
};

std::vector<std::string> idsOf(const std::vector<std::shared_ptr<Unit>>& units) {
  std::vector<std::string> ids;
  for (const auto& u : units) ids.push_back(u->ID);
  return ids;
}

void changeGroups(const Material& m, GroupList& out) {
  std::map<std::string, std::vector<std::shared_ptr<Unit>>> byRole;
  for (const auto& u : m.Units) byRole[u->Role].push_back(u);
  std::vector<std::shared_ptr<Unit>> code = byRole["source"];
  // Units of role "other" are split by folder together with the source units and end up in groups
  // of role "source".
  code.insert(code.end(), byRole["other"].begin(), byRole["other"].end());
  for (folderPart& part : splitByFolder(code, 4)) out.add(part.name, "source", "tour").Units = idsOf(part.units);
  struct Fixed {
    const char *role, *name, *treatment, *why;
  } fixed[] = {{"test", "Tests", "skim", "the tests pin the behaviour; one look is enough"},
               {"config", "Build and config", "skim", "settings, not logic"},
               {"docs", "Docs and notes", "skip", "prose, which reads better than it sounds"},
               {"generated", "Generated files", "skip", "written by a tool, not a person"}};
  for (const Fixed& f : fixed) {
    // A role not met yet gets an empty entry here, and the check below then adds no group for it.
    const auto& units = byRole[f.role];
    if (!units.empty()) out.add(f.name, f.role, f.treatment, f.why).Units = idsOf(units);
  }
}

void repoGroups(const Material& m, GroupList& out) {
  std::vector<std::string> docs, tests, source, rest;
  for (const auto& u : m.Units) {
    if (u->Role == "docs") docs.push_back(u->ID);
    else if (u->Role == "test") tests.push_back(u->ID);
    else if (u->Role == "source") source.push_back(u->ID);
    else rest.push_back(u->ID);
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (i >= 5) {
      // Source groups are added before the others, so index 4 is the fifth of them: with seven
      // source units it holds the fifth, sixth and seventh.
      out.groups[4]->Units.push_back(source[i]);
      continue;
    }
    std::string name;
    for (const auto& u : m.Units) {
      if (u->ID == source[i]) {
        name = u->Path;
        break;
      }
    }
    out.add(name, "source", "tour").Units.push_back(source[i]);
  }
  if (!tests.empty()) out.add("Tests", "test", "skim", "how it is checked, not how it works").Units = tests;
  if (!docs.empty()) out.add("Docs", "docs", "skip", "worth reading, not worth hearing").Units = docs;
  if (!rest.empty()) out.add("Everything else", "other", "skip", "assets, settings and scripts").Units = rest;
}

void pieceGroups(const Material& m, GroupList& out) {
  const bool symbol = m.Subject.Kind == "symbol";
  const bool file = m.Subject.Kind == "file";
  std::string startKey;
  for (const auto& u : m.Units) {
    const std::string& key = symbol ? u->Note : u->Path;
    // Compares with the run in progress only, so a key that comes back later opens a second group.
    // Testing for an empty list first guards back() and opens a group even when the first key is
    // empty. For a file, seven units of one path split into 3, 3 and 1.
    if (out.groups.empty() || key != startKey || (file && out.groups.back()->Units.size() >= 3)) {
      std::string name = symbol ? u->Note : (file && !u->Defs.empty()) ? u->Defs.front() : lastOf(u->Path);
      out.add(std::move(name), u->Role, u->Role == "test" ? "skim" : "tour");
      startKey = key;
    }
    out.groups.back()->Units.push_back(u->ID);
  }
  if (out.groups.size() > 6) {
    // The sixth group keeps the role and treatment of its own first unit, whatever is moved into
    // it.
    Group& rest = *out.groups[5];
    rest.Name = "And the rest";
    for (std::size_t i = 6; i < out.groups.size(); ++i) {
      rest.Units.insert(rest.Units.end(), out.groups[i]->Units.begin(), out.groups[i]->Units.end());
    }
    out.groups.resize(6);
  }
}

}  // namespace

std::vector<std::shared_ptr<Group>> defaultGroups(const Material& m) {
  GroupList out;
  if (m.Units.empty()) return {};
  if (m.Subject.Kind.Review()) changeGroups(m, out);
  else if (m.Subject.Kind == "repo") repoGroups(m, out);
  else pieceGroups(m, out);
  return out.groups;
}

std::vector<folderPart> splitByFolder(const std::vector<std::shared_ptr<Unit>>& units, std::size_t max) {
  if (units.empty()) return {};
  std::string common = folderOf(units.front()->Path);
  for (std::size_t i = 1; i < units.size(); ++i) {
    // The closing slash makes whole folder names compare, so "src/ab/" does not count as inside
    // "src/a". The common folder loses one segment at a time until it holds this unit too or
    // becomes ".".
    const std::string dir = folderOf(units[i]->Path) + "/";
    while (common != "." && !dir.starts_with(common + "/")) common = folderOf(common);
  }
  std::vector<folderPart> parts;
  for (const auto& u : units) {
    std::string_view rest = u->Path;
    if (common != "." && rest.starts_with(common + "/")) rest.remove_prefix(common.size() + 1);
    std::string key;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      key = rest.substr(0, slash);
    } else {
      // Units lying directly in the common folder take its own name: with src/x.ts and
      // src/api/y.ts the keys are "src" and "api".
      key = common == "." ? "top level" : lastOf(common);
    }
    auto found = std::find_if(parts.begin(), parts.end(), [&](const folderPart& p) { return p.name == key; });
    if (found == parts.end()) {
      parts.push_back(folderPart{key, {}});
      found = parts.end() - 1;
    }
    found->units.push_back(u);
  }
  // Stable, so parts of equal weight stay in the order first met.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const folderPart& a, const folderPart& b) { return weightOf(a) > weightOf(b); });
  // A `max` of 0 means no limit. Otherwise one place is kept for the merged part: five parts with
  // a `max` of 4 keep three and merge the last two, and "Other code" stays last even if it
  // outweighs a part before it.
  if (max > 0 && parts.size() > max) {
    folderPart other{"Other code", {}};
    for (std::size_t i = max - 1; i < parts.size(); ++i) {
      other.units.insert(other.units.end(), parts[i].units.begin(), parts[i].units.end());
    }
    parts.resize(max - 1);
    parts.push_back(std::move(other));
  }
  return parts;
}

}  // namespace pellora::walk
