// Pull requests and issues on GitHub that a briefing refers to: the
// references found in its text and its turn, the repository of each, and
// their look-up with `gh`.
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "catchup/tasks.h"
#include "evidence/evidence.h"
#include "evidence/scan.h"
#include "json/parse.h"

namespace pellora::evidence {
namespace {

// Caps the result of refs(). As the cap cuts off whatever is added last, the order of the add
// calls there is the order of priority.
constexpr std::size_t kMaxRefs = 4;
// Worth 1048576 mentions, so a repository named like the folder beats more frequent ones in any
// realistic turn, while mentions still decide between two that both have the name.
constexpr std::int64_t kFolderNameBonus = std::int64_t{1} << 20;
const char* const kPRFields =
    "number,title,state,isDraft,additions,deletions,changedFiles,url,mergedAt,statusCheckRollup";
const char* const kIssueFields = "number,title,state,url,body";

// The patterns of references, compiled once.
struct githubPatterns {
  RE2 webAddress{R"(https://github\.com/([\w.-]+)/([\w.-]+)/(pull|issues)/(\d+))"};
  // Needs the full "owner/name#12" form. It gives no kind, so such references are noted with an
  // empty one.
  RE2 ownerNameNumber{R"(\b([A-Za-z0-9][\w.-]*)/([A-Za-z0-9][\w.-]*)#(\d+)\b)"};
  RE2 prMention{R"((?i)\b(?:PR|pull request)\s*#?(\d+)\b)"};
  RE2 issueMention{R"((?i)\bissues?\s*#?(\d+)\b)"};
  // The "#" must follow the start, white space or "(", which keeps the "#12" of "owner/name#12"
  // from being read again as a bare number.
  RE2 bareNumber{R"((?:^|[\s(])#(\d+)\b)"};
  // Group 0 runs on to the end of this one command, so that refs() can look for a repository flag
  // after the number.
  RE2 ghCommand{
      R"(gh (pr|issue) (?:view|diff|checks|merge|comment|review|edit|close|reopen|ready)\s+#?(\d+)[^;&|\n]*)"};
  RE2 repoFlag{R"((?:--repo|-R)[ =]([\w.-]+/[\w.-]+))"};
  RE2 repoMention{R"((?:github\.com/|--repo[ =]|-R )([\w.-]+)/([\w.-]+))"};
  // Accepts ":" or "/" after the host, so ssh and https remotes both match, and drops a trailing
  // ".git" or slash from the name.
  RE2 origin{R"(github\.com[:/]([^/\s]+)/([^/\s]+?)(?:\.git)?/?$)"};
  RE2 link{R"(\[([^\]]+)\]\([^)]+\))"};
};

const githubPatterns& githubRe() {
  static const githubPatterns p;
  return p;
}

struct webRef {
  std::string repo;
  std::int64_t number;
  std::string kind;
};

std::vector<webRef> webAddresses(std::string_view text) {
  std::vector<webRef> out;
  eachMatch<4>(text, githubRe().webAddress, [&](const auto& g) {
    out.push_back({std::string(g[1]) + "/" + std::string(g[2]), decimal(g[4]), g[3] == "pull" ? "pr" : "issue"});
  });
  return out;
}

std::string bashCommand(const convo::ToolUse& u) { return u.Name == "Bash" ? u.StringInput("command") : ""; }

// The references known for each number, in the order seen.
struct known {
  struct seen {
    std::string repo;
    std::string kind;
  };
  // One number may belong to several repositories, or be a pull request in one and an issue in
  // another, so all sightings are kept and repoFor takes the first that fits. An empty kind means
  // not known.
  std::map<std::int64_t, std::vector<seen>> byNumber;

  void note(const std::string& repo, std::int64_t n, const std::string& kind) { byNumber[n].push_back({repo, kind}); }
  void ownerNameNumbers(std::string_view text) {
    eachMatch<3>(text, githubRe().ownerNameNumber,
                 [&](const auto& g) { note(std::string(g[1]) + "/" + std::string(g[2]), decimal(g[3]), ""); });
  }
  const std::vector<seen>* of(std::int64_t n) const {
    auto it = byNumber.find(n);
    return it == byNumber.end() ? nullptr : &it->second;
  }
};

// An absent key or a value of another type gives "", so null fields in the reply need no check by
// the caller. integer and flag below do the same with 0 and false.
std::string text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
std::int64_t integer(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Reduces a check to success, skipped, failure or pending. The conclusion is read first and the
// state only if that is empty; values not listed, and a check with neither, count as pending.
std::string verdict(const json::Value& c) {
  std::string v = base::ToUpper(text(c, "conclusion"));
  if (v.empty()) v = base::ToUpper(text(c, "state"));
  if (v == "SUCCESS" || v == "NEUTRAL") return "success";
  if (v == "SKIPPED") return "skipped";
  static const std::set<std::string, std::less<>> failed{"FAILURE",   "ERROR",           "CANCELLED",
                                                         "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"};
  return failed.contains(v) ? "failure" : "pending";
}

// The output of a successful command read as an object with the asked number.
std::optional<json::Value> answer(const catchup::Output& out, std::int64_t n) {
  if (!out.ok()) return std::nullopt;
  auto v = json::Parse(out.out);
  // A reply without the number reads as 0 and is refused like one about another number.
  if (!v || !v->is_object() || integer(*v, "number") != n) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Links go first and leave their text, then the emphasis and code marks are removed: "**Fix** [the
// bug](x)" becomes "Fix the bug".
std::string cleanMarkdown(std::string_view in) {
  std::string s(in);
  RE2::GlobalReplace(&s, githubRe().link, R"(\1)");
  s = base::ReplaceAll(s, "**", "");
  s = base::ReplaceAll(s, "__", "");
  s = base::ReplaceAll(s, "`", "");
  return base::TrimSpace(s);
}

std::vector<box> checkboxes(std::string_view body) {
  std::vector<box> out;
  for (const catchup::TaskItem& item : catchup::TaskItems(body)) {
    out.push_back({.Text = cleanMarkdown(item.Text), .Checked = item.Checked});
  }
  return out;
}

// Guesses the repository from how often each is mentioned in the turn's shell commands, texts and
// tool results, the entries before the turn included. Returns "" without a turn or a mention.
std::string likelyRepo(const turn* t, const std::string& folder) {
  if (t == nullptr) return "";
  std::map<std::string, std::int64_t> counts;
  auto count = [&](std::string_view text) {
    eachMatch<2>(text, githubRe().repoMention, [&](const auto& g) {
      std::string_view name = g[2];
      // The name pattern admits dots and so takes in ".git"; without this cut a clone address and
      // a web address would count as two repositories.
      if (name.ends_with(".git")) name.remove_suffix(4);
      if (name.empty() || name.starts_with(".")) return;
      ++counts[std::string(g[1]) + "/" + std::string(name)];
    });
  };
  for (const auto* entries : {&t->before, &t->entries}) {
    eachCall(*entries, [&](const convo::ToolUse& u) { count(bashCommand(u)); });
  }
  count(texts(t->before) + texts(t->entries));
  for (const auto& [id, r] : t->results) count(r.Content);

  const std::string own = base::ToLower(base::Base(folder));
  std::string best;
  std::int64_t bestScore = 0;
  for (const auto& [key, n] : counts) {
    std::int64_t score = n;
    if (base::EqualFold(key.substr(key.find('/') + 1), own)) score += kFolderNameBonus;
    // Strictly greater, so on a tie the key that sorts first in the map stays and the result is
    // repeatable.
    if (score > bestScore) {
      best = key;
      bestScore = score;
    }
  }
  return best;
}

// Any failure gives "": no folder, a git error, or a remote that is not on GitHub. refs() then
// falls back to likelyRepo.
std::string Builder::originRepo(const base::Context& ctx, const std::string& folder) const {
  if (folder.empty()) return "";
  auto info = base::Stat(folder);
  if (!info || !info->is_dir) return "";
  catchup::Output out = run(ctx, folder, "git", {"remote", "get-url", "origin"});
  if (!out.ok()) return "";
  std::string owner, name;
  if (!RE2::PartialMatch(base::TrimSpace(out.out), githubRe().origin, &owner, &name)) return "";
  return owner + "/" + name;
}

// Works in two steps. First a table of known repositories is built from the text and the turn;
// then references are added, with the table filling in the repository of plain numbers. The table
// has to be complete first, as the repository of "PR 12" may be named only later, in a command.
std::vector<ghRef> Builder::refs(const base::Context& ctx, const std::string& text, const turn* t,
                                 const std::string& cwd) const {
  known table;
  // Addresses from the turn itself. They are added last and without Named, unlike those in the
  // text.
  std::vector<webRef> direct;
  const std::vector<webRef> named = webAddresses(text);
  for (const webRef& w : named) table.note(w.repo, w.number, w.kind);
  table.ownerNameNumbers(text);
  if (t != nullptr) {
    const std::string said = texts(t->entries);
    table.ownerNameNumbers(said);
    eachCall(t->entries, [&](const convo::ToolUse& u) {
      // The replace handler keeps dump from throwing on input that is not valid UTF-8.
      if (u.Input) table.ownerNameNumbers(u.Input->dump(-1, ' ', false, json::Value::error_handler_t::replace));
    });
    auto found = [&](std::string_view in) {
      for (webRef& w : webAddresses(in)) {
        table.note(w.repo, w.number, w.kind);
        direct.push_back(std::move(w));
      }
    };
    found(said);
    eachCall(t->entries, [&](const convo::ToolUse& u) {
      const std::string command = bashCommand(u);
      // Only these commands have their text and output searched for addresses, so pages that turn
      // up in the output of other commands don't become references.
      if (!base::Contains(command, "gh pr create") && !base::Contains(command, "gh issue create") &&
          !base::Contains(command, "gh pr merge") && !base::Contains(command, "gh pr view")) {
        return;
      }
      found(command);
      if (auto r = t->results.find(u.ID); r != t->results.end()) found(r->second.Content);
    });
    // Commands from before the turn help to place a number, but are only noted in the table and
    // add no reference themselves.
    for (const auto* entries : {&t->before, &t->entries}) {
      eachCall(*entries, [&](const convo::ToolUse& u) {
        eachMatch<2>(bashCommand(u), githubRe().ghCommand, [&](const auto& g) {
          // Only the flag of this one command counts: the match ends at the
          // first ";", "&", "|" or line break.
          std::string repo;
          const std::int64_t n = decimal(g[2]);
          if (RE2::PartialMatch(g[0], githubRe().repoFlag, &repo) && n > 0)
            table.note(repo, n, g[1] == "issue" ? "issue" : "pr");
        });
      });
    }
  }

  std::vector<ghRef> out;
  std::set<std::string> added;
  auto add = [&](ghRef r) {
    // Drops references without a repository, which is what an empty guess leads to. The key has no
    // kind, so the first kind added for a repository and number stays.
    if (r.Repo.empty() || r.Number <= 0 || out.size() >= kMaxRefs) return;
    if (!added.insert(base::Sprintf("%s#%d", r.Repo, r.Number)).second) return;
    out.push_back(std::move(r));
  };
  // Filled on first need and kept for the rest of the call, since finding it may run git. An empty
  // string counts as filled, so a failed guess is not tried again.
  std::optional<std::string> guess;
  // The repository of a number of the wanted kind, and whether it was guessed.
  auto repoFor = [&](std::int64_t n, const std::string& kind) -> std::pair<std::string, bool> {
    if (const auto* seen = table.of(n)) {
      for (const auto& s : *seen) {
        // A kind unknown on either side fits: "owner/name#12" places "PR 12". If a number is known
        // only as an issue, asking for a pull request falls through to the guess.
        if (s.kind.empty() || s.kind == kind || kind.empty()) return {s.repo, false};
      }
    }
    if (!guess) {
      guess = originRepo(ctx, cwd);
      if (guess->empty()) *guess = likelyRepo(t, cwd);
    }
    return {*guess, true};
  };
  auto mentioned = [&](const RE2& pattern, const std::string& kind) {
    eachMatch<1>(text, pattern, [&](const auto& g) {
      const std::int64_t n = decimal(g[1]);
      auto [repo, guessed] = repoFor(n, kind);
      add({.Repo = repo, .Number = n, .Kind = kind, .Named = true, .Guessed = guessed});
    });
  };

  // Full addresses first, then numbers with a kind, then bare ones. In "PR #12" the bare pattern
  // matches too, and running it later lets the entry with the known kind stand.
  for (const webRef& w : named) add({.Repo = w.repo, .Number = w.number, .Kind = w.kind, .Named = true});
  mentioned(githubRe().prMention, "pr");
  mentioned(githubRe().issueMention, "issue");
  eachMatch<1>(text, githubRe().bareNumber, [&](const auto& g) {
    const std::int64_t n = decimal(g[1]);
    // Takes the first kind noted for the number. If it stays empty, lookup tries a pull request
    // and then an issue.
    std::string kind;
    if (const auto* seen = table.of(n)) {
      for (const auto& s : *seen) {
        if (!s.kind.empty()) {
          kind = s.kind;
          break;
        }
      }
    }
    auto [repo, guessed] = repoFor(n, kind);
    add({.Repo = repo, .Number = n, .Kind = kind, .Named = true, .Guessed = guessed});
  });
  // Backwards, so that the latest addresses of the turn get the places still free.
  for (auto it = direct.rbegin(); it != direct.rend(); ++it)
    add({.Repo = it->repo, .Number = it->number, .Kind = it->kind});
  return out;
}

// Sets at most one of the pair; both are empty when gh fails or its reply can't be used.
std::pair<std::optional<pullRequest>, std::optional<issue>> Builder::lookup(const base::Context& ctx,
                                                                            const ghRef& ref) const {
  // The repository is passed with --repo, so gh needs no checkout and any existing directory will
  // do.
  const char* tmp = ::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string n = base::Sprintf("%d", ref.Number);
  if (ref.Kind != "issue") {
    auto v = answer(run(ctx, dir, "gh", {"pr", "view", n, "--repo", ref.Repo, "--json", kPRFields}), ref.Number);
    if (v) {
      pullRequest pr{.Repo = ref.Repo,
                     .Number = ref.Number,
                     .Title = text(*v, "title"),
                     .State = base::ToLower(text(*v, "state")),
                     .Draft = flag(*v, "isDraft"),
                     .Additions = integer(*v, "additions"),
                     .Deletions = integer(*v, "deletions"),
                     .ChangedFiles = integer(*v, "changedFiles"),
                     .URL = text(*v, "url"),
                     .MergedAt = std::nullopt,
                     .Checks = {},
                     .Named = ref.Named,
                     .Guessed = ref.Guessed};
      // A zero time, in year 1, counts as not merged.
      if (auto at = base::ParseRFC3339(text(*v, "mergedAt")); at && at->Year() > 1) pr.MergedAt = *at;
      if (auto rollup = v->find("statusCheckRollup"); rollup != v->end() && rollup->is_array()) {
        for (const json::Value& c : *rollup) {
          if (!c.is_object()) continue;
          std::string name = text(c, "name");
          // Some entries of the rollup carry their name under "context" instead.
          if (name.empty()) name = text(c, "context");
          pr.Checks.push_back({.Name = name, .Conclusion = verdict(c)});
        }
      }
      return {std::move(pr), std::nullopt};
    }
    // A reference known to be a pull request stops here; one of unknown kind goes on to be tried
    // as an issue.
    if (ref.Kind == "pr") return {std::nullopt, std::nullopt};
  }
  auto v = answer(run(ctx, dir, "gh", {"issue", "view", n, "--repo", ref.Repo, "--json", kIssueFields}), ref.Number);
  if (!v) return {std::nullopt, std::nullopt};
  return {std::nullopt, issue{.Repo = ref.Repo,
                              .Number = ref.Number,
                              .Title = text(*v, "title"),
                              .State = base::ToLower(text(*v, "state")),
                              .URL = text(*v, "url"),
                              .Boxes = checkboxes(text(*v, "body")),
                              .Named = ref.Named,
                              .Guessed = ref.Guessed}};
}

}  // namespace pellora::evidence
