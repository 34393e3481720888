/*
 * Reduces a list of repository paths to a short map and picks out what is worth opening first. The
 * map starts from the top-level folders; moduleDirs repeatedly replaces the one with the most code
 * by its subfolders, using groupUnder for every split, and then ranks, labels and caps the result.
 * "Code" here means the number of files that pass isSourceFile, not lines or bytes. The remaining
 * functions judge single files by disk size and outline, by path, or by their opening lines.
 */
#include "walk/layout.h"

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "walk/code.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/tables.h"

namespace pellora::walk {
namespace {

// A module in the making; `code` is how many of the members pass isSourceFile, and has to be kept
// in step when members are merged.
struct layoutGroup {
  std::string name;
  std::vector<std::string> members;
  int code = 0;
};

// The paths grouped by the folder directly under `prefix` (empty, or a
// folder ending in "/"), in first-met order.
std::vector<layoutGroup> groupUnder(const std::string& prefix, const std::vector<std::string>& paths) {
  std::vector<layoutGroup> groups;
  for (const std::string& path : paths) {
    std::string_view rest = path;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    std::string name;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      name = prefix + std::string(rest.substr(0, slash));
    } else {
      // Files lying directly in the prefix folder form a group named after the folder itself, so
      // splitting "src" can give "src" beside "src/api".
      name = prefix.empty() ? "(top level)" : prefix.substr(0, prefix.size() - 1);
    }
    auto found = std::find_if(groups.begin(), groups.end(), [&](const layoutGroup& g) { return g.name == name; });
    if (found == groups.end()) {
      groups.push_back(layoutGroup{name, {}, 0});
      found = groups.end() - 1;
    }
    found->members.push_back(path);
    if (isSourceFile(path)) ++found->code;
  }
  return groups;
}

// The order of the tests matters. Without code a group can only be "docs" or "other", so a folder
// holding nothing but test files is "other"; "test" needs files that count as source, such as
// helpers under internal/testing. A last segment starting with a dot gives "other" even when there
// is code.
std::string moduleRole(const layoutGroup& g) {
  const std::string name = base::ToLower(g.name);
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  if (g.code == 0 && (name.find("doc") != std::string::npos || (!g.members.empty() && roleOf(g.members[0]) == "docs"))) {
    return "docs";
  }
  if (g.code == 0 || last.starts_with(".")) return "other";
  if (name.find("test") != std::string::npos || name.find("spec") != std::string::npos) return "test";
  return "source";
}

}  // namespace

bool isSourceFile(std::string_view path) { return !languageOf(path).empty() && roleOf(path) == "source"; }

std::map<std::string, std::vector<std::string>> moduleBuckets(const std::string& base,
                                                              const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> out;
  // Group names are unique, so emplace drops nothing; the map then orders them by name instead of
  // first-met.
  for (layoutGroup& g : groupUnder(base, files)) out.emplace(std::move(g.name), std::move(g.members));
  return out;
}

std::vector<module> moduleDirs(const std::vector<std::string>& files) {
  const int total = static_cast<int>(std::count_if(files.begin(), files.end(), [](const std::string& p) {
    return isSourceFile(p);
  }));
  std::vector<layoutGroup> groups = groupUnder("", files);
  // The round limit also ends the case where a folder has all its files directly in it: splitting
  // it gives the same group back and `continue` would go on. Without any code there is nothing to
  // refine.
  for (int round = 0; round < 6 && total > 0; ++round) {
    int biggest = -1;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // The strict comparison keeps the earlier group on a tie.
      if (groups[i].code > 0 && (biggest < 0 || groups[i].code > groups[static_cast<std::size_t>(biggest)].code)) {
        biggest = static_cast<int>(i);
      }
    }
    // Only a group with at least a third of the code is worth splitting: with twelve folders of 2
    // files each, 2 * 3 is below 24 and the loop ends at once.
    if (biggest < 0 || groups[static_cast<std::size_t>(biggest)].code * 3 < total) break;
    // A copy, because its entry in `groups` is erased below while the name and members are still
    // needed.
    const layoutGroup big = groups[static_cast<std::size_t>(biggest)];
    std::vector<layoutGroup> subs = groupUnder(big.name + "/", big.members);
    if (subs.size() < 2) {
      if (subs.size() == 1) {
        // A lone subfolder takes its parent's place, so a chain such as src/main/java is walked
        // down one folder per round.
        groups[static_cast<std::size_t>(biggest)] = subs[0];
        continue;
      }
      break;
    }
    // Groups with at least a thirtieth of the code count against the nine places, including the
    // one about to be split. With seven such groups, room is 2.
    const int significant = static_cast<int>(
        std::count_if(groups.begin(), groups.end(), [&](const layoutGroup& g) { return g.code * 30 >= total; }));
    const int room = 9 - significant;
    if (room < 2) break;
    groups.erase(groups.begin() + biggest);
    std::stable_sort(subs.begin(), subs.end(), [](const layoutGroup& a, const layoutGroup& b) { return a.code > b.code; });
    const bool allFit = static_cast<int>(subs.size()) <= room;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      std::string name = subs[i].name;
      // When the subfolders do not all fit, the largest room - 1 keep their names and the others
      // share one group. With room 2 and subfolders of 5, 4, 3, 2 and 1 files, the first stays and
      // the rest add up to 10.
      if (!(allFit || static_cast<int>(i) < room - 1)) name = big.name + " (the rest)";
      auto found = std::find_if(groups.begin(), groups.end(), [&](const layoutGroup& g) { return g.name == name; });
      if (name == subs[i].name) {
        if (found != groups.end()) *found = subs[i];
        else groups.push_back(subs[i]);
        continue;
      }
      if (found == groups.end()) {
        groups.push_back(layoutGroup{name, {}, 0});
        found = groups.end() - 1;
      }
      found->members.insert(found->members.end(), subs[i].members.begin(), subs[i].members.end());
      found->code += subs[i].code;
    }
    // "(the rest)" is a label and not a real folder, so it must not be picked for another split.
    if (!allFit) break;
  }
  std::vector<module> modules;
  for (const layoutGroup& g : groups) {
    modules.push_back(module{g.name, moduleRole(g), static_cast<int>(g.members.size()), g.code, g.members});
  }
  std::stable_sort(modules.begin(), modules.end(), [](const module& a, const module& b) {
    if (a.code != b.code) return a.code > b.code;
    return a.path < b.path;
  });
  // Later splits or many small folders can still exceed nine. The eight leading modules stay, and
  // the merged one goes last even if it has more code than those before it.
  if (modules.size() > 9) {
    module rest{"everything else", "other", 0, 0, {}};
    for (std::size_t i = 8; i < modules.size(); ++i) {
      rest.files += modules[i].files;
      rest.code += modules[i].code;
      rest.members.insert(rest.members.end(), modules[i].members.begin(), modules[i].members.end());
    }
    modules.resize(8);
    modules.push_back(std::move(rest));
  }
  return modules;
}

std::string richestFile(const base::Context& ctx, Source& source, const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::uintmax_t>> sized;
  for (const std::string& path : files) {
    if (!isSourceFile(path) || isVendored(path)) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(source.Dir) / path, ec);
    // A path that is listed but cannot be sized, such as a deleted file, is passed over instead of
    // throwing.
    if (ec) continue;
    sized.emplace_back(path, size);
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string best;
  // Starting below zero lets a file without definitions win when there is nothing better.
  int bestCount = -1;
  for (std::size_t i = 0; i < sized.size() && i < 4; ++i) {
    const auto& lines = source.Lines(ctx, sized[i].first);
    const int count = lines.empty() ? 0 : static_cast<int>(topLevel(outline(sized[i].first, lines)).size());
    // Files come largest first, so the strict comparison gives a tie to the larger one.
    if (count > bestCount) {
      best = sized[i].first;
      bestCount = count;
    }
  }
  return best;
}

bool isEntryPoint(std::string_view path) {
  // A matching name is not enough: the role must be "source" too, which keeps out tests.
  return Finds(*patterns().entryPointRe, path) && roleOf(path) == "source";
}

std::string firstParagraphs(const std::vector<std::string>& lines, std::size_t limit) {
  std::string text;
  for (const std::string& raw : lines) {
    const std::string line = base::TrimSpace(raw);
    // Images, HTML and badge links carry no prose, so they neither appear in the text nor count
    // towards the limit.
    if (line.starts_with("![") || line.starts_with("<") || line.starts_with("[!")) continue;
    text += line + " ";
    // Checked after a whole line is added, on the text before cleaning, so a line is not cut in
    // the middle and the cleaned result may be shorter than the limit.
    if (text.size() > limit) break;
  }
  return cleanMarkdown(text);
}

}  // namespace pellora::walk
