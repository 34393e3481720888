// Repositories and pull requests in a call: the daemon's repository index
// and walkthrough resolver, the catch-up projects, and `find_prs`.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/runner.h"
#include "daemon/call/code.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/panes/projects.h"
#include "naming/naming.h"

namespace pellora::daemon {

namespace {

// One deadline for all the commands of a call's code or pull-request tool.
constexpr auto kCallToolLimit = std::chrono::seconds(30);

// The catch-up project of a known project's repository root; none outside
// any repository.
std::optional<catchup::ProjectRef> projectAt(const std::string& dir) {
  // The name is taken from the root, not from `dir`, so a project known at app/web comes out as
  // the project of app.
  std::string root = naming::RepoRoot(dir);
  if (root.empty()) return std::nullopt;
  return catchup::ProjectRef{naming::Project(root), root};
}

// Reduces the known projects to one entry per repository root, sorted by name. Both the list and
// the lookup by name go through here, so they agree on what counts as a project.
std::vector<catchup::ProjectRef> projectsOf(const std::vector<knownProject>& known) {
  std::vector<catchup::ProjectRef> out;
  std::set<std::string> roots;
  for (const auto& p : known) {
    auto ref = projectAt(p.Dir);
    // `insert` reports false for a root already seen, so app and app/web in one repository give a
    // single entry, the first one met. The set takes its own copy of the path before `*ref` is
    // moved from.
    if (ref && roots.insert(ref->Dir).second) out.push_back(std::move(*ref));
  }
  // Names compare by byte, which puts "Ledger" before "app". Stability keeps projects of the same
  // name in the order they were known.
  std::stable_sort(out.begin(), out.end(),
                   [](const catchup::ProjectRef& a, const catchup::ProjectRef& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

std::vector<catchup::ProjectRef> catchUpProjects(Daemon& d) { return projectsOf(d.knownProjects(d.cachedTabs())); }

// Looks a spoken name up in two passes: first against the repositories' own and configured names,
// then against the known projects inside them. A repository's name therefore wins over a directory
// or tab that happens to be called the same.
std::optional<catchup::ProjectRef> catchUpProject(Daemon& d, const std::string& name) {
  const std::string wanted = projectKey(name);
  // A name such as " - " leaves an empty key, which would equal the key of any other name that
  // reduces to nothing.
  if (wanted.empty()) return std::nullopt;
  const auto known = d.knownProjects(d.cachedTabs());
  for (const auto& p : projectsOf(known)) {
    if (projectKey(p.Name) == wanted || projectKey(d.configuredName(p.Name)) == wanted) return p;
  }
  for (const auto& k : known) {
    // This pass finds a repository by something within it: "web", known at app/web, leads to app.
    // An empty tab is ruled out before its key is compared.
    if (projectKey(k.Name) != wanted && (k.Tab.empty() || projectKey(k.Tab) != wanted)) continue;
    // A match outside any repository does not end the search; a later known project of the same
    // name may still have a root.
    if (auto ref = projectAt(k.Dir)) return ref;
  }
  return std::nullopt;
}

// Makes the index on first use. `call_once` holds back racing callers until it is stored, so they
// all get the same object, which `d.walks` owns.
walk::RepoIndex& repoIndex(Daemon& d) {
  walkState& w = *d.walks;
  std::call_once(w.reposOnce, [&] {
    auto index = std::make_unique<walk::RepoIndex>();
    index->Run = catchup::ExecRunner;
    index->Logf = d.logf;
    // A callback rather than a fixed list: each call works out the projects afresh, so the index
    // sees the ones known at that moment. It holds `d` by reference and must not outlive the
    // daemon.
    index->Local = [&d] {
      std::vector<std::string> dirs;
      for (const auto& p : catchUpProjects(d)) dirs.push_back(p.Dir);
      return dirs;
    };
    w.repos = std::move(index);
  });
  return *w.repos;
}

// Uses a once flag of its own because it calls `repoIndex` while its flag is held; sharing one
// flag would deadlock. For the same reason `repoIndex` must not call back into this function.
walk::Resolver& walkResolver(Daemon& d) {
  walkState& w = *d.walks;
  std::call_once(w.finderOnce, [&] {
    auto finder = std::make_unique<walk::Resolver>();
    finder->Run = catchup::ExecRunner;
    finder->Repos = &repoIndex(d);
    finder->Logf = d.logf;
    w.finder = std::move(finder);
  });
  return *w.finder;
}

json::Value findPRsTool() {
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so this
  // gives an object with two members, not an array.
  auto text = [](const char* description) { return json::Value{{"type", "string"}, {"description", description}}; };
  json::Value state = text("Leave out for open ones.");
  state["enum"] = json::Value::array({"open", "closed", "merged", "all"});
  json::Value props = json::Value::object();
  props["repo"] = text("The repository as Tavi said it: owner/name, or just its name (\"sorrelby\").");
  props["words"] = text("What the pull request is about, in his words. Leave out to list them all.");
  props["author"] = text("Whose they are: a GitHub login, or \"me\" for Tavi's own. Leave out for anyone's.");
  props["state"] = std::move(state);
  json::Value params = json::Value::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  // Only the repository is required; the descriptions of the other three tell the model what
  // leaving them out means.
  params["required"] = json::Value::array({"repo"});
  json::Value tool = json::Value::object();
  tool["type"] = "function";
  tool["name"] = "find_prs";
  tool["description"] =
      "Find pull requests in a repository on GitHub: what is open in it, someone's, or the one about something "
      "(\"what's open in sorrelby?\", \"the pull request about Pub/Sub acks\"). Returns a short list, newest "
      "first, or best title match first when given words: each with its number, title, author, state and when it "
      "was last updated. The repository can be said any way he said it; it is matched against the ones he can "
      "reach. Reads only.";
  tool["parameters"] = std::move(params);
  return tool;
}

// Turns one search into the JSON the model speaks from. Besides the data, the answer carries `say`
// or `next`, which steer what the model does with it, and failures come back as an `error` member
// in the same way.
json::Value liveFindPRs(Daemon& d, const std::string& conversationID, const std::string& repo, const std::string& words,
                        const std::string& author, const std::string& state) {
  const base::Context ctx = base::Context::Background().WithTimeout(kCallToolLimit);
  const std::string conv = conversationID.empty() ? "-" : conversationID;
  walk::PRQuery query{repo, words, author, state, 0};
  // `list` is read even when `err` is set: its `Match` then holds the repositories that could have
  // been meant.
  auto [list, err] = walkResolver(d).FindPRs(ctx, query);
  ctx.Cancel();
  if (err) {
    d.logf("voice-openai: %s find_prs(%q, %q): %v", conv, repo, words, *err);
    json::Value answer = json::Value::object();
    // The full stop is added here, so the messages themselves must end without one.
    answer["error"] = err->Message() + ".";
    // Candidates take precedence over close matches, so there is one instruction at most. With
    // neither, the error stands alone.
    if (!list.Match.Candidates.empty()) {
      answer["candidates"] = list.Match.Candidates;
      answer["next"] = "Ask Tavi which one he means, then call find_prs again with it as owner/name.";
    } else if (!list.Match.Close.empty()) {
      answer["close_matches"] = list.Match.Close;
      answer["next"] = "Ask Tavi whether he means one of the close matches.";
    }
    return answer;
  }
  // Taken once, so that the ages of all the rows are measured from the same instant.
  const base::Time now = callNow(d);
  json::Value prs = json::Value::array();
  for (const auto& pr : list.PRs) {
    json::Value one = json::Value::object();
    one["number"] = pr.Number;
    one["title"] = pr.Title;
    one["author"] = pr.Author;
    one["state"] = pr.State;
    one["updated"] = openaiAgo(pr.Updated, now);
    if (pr.Draft) one["draft"] = true;
    prs.push_back(std::move(one));
  }
  json::Value answer = json::Value::object();
  answer["repo"] = list.Repo;
  answer["state"] = list.State;
  answer["pull_requests"] = std::move(prs);
  // Tells the model when the repository found is not simply what was said: "sorrelby" for
  // acme/sorrelby is reported, while "ACME/Ledger-API" for acme/ledger-api differs only in case
  // and is not.
  if (!base::EqualFold(list.Match.Heard, list.Repo)) answer["heard_as"] = list.Match.Heard;
  if (list.More) answer["more"] = true;
  // Carries its own trailing space, so "open " gives "no open pull requests" and the empty label
  // for "all" leaves no double space.
  const std::string label = list.State == "all" ? "" : list.State + " ";
  if (list.PRs.empty()) {
    const std::string topic = base::TrimSpace(words);
    answer["say"] = base::Sprintf("There are no %spull requests%s in %s.", label,
                                  topic.empty() ? std::string() : " about " + topic, list.Repo);
  } else {
    answer["next"] = base::Sprintf(
        "Name a few by number and title, briefly. To walk Tavi through one, call walk_start with the subject \"%s "
        "#N\" and no project.",
        list.Repo);
  }
  d.logf("voice-openai: %s find_prs(%q, %q): %d %spull requests in %s", conv, repo, words, list.PRs.size(), label,
         list.Repo);
  return answer;
}

// Finds the repository of a walkthrough's subject. The result has three outcomes: settled, an
// answer to hand back to the model, or neither, when the text gave no usable match.
liveWalkRepo liveWalkRepoFor(Daemon& d, const std::string& text, bool alone) {
  const base::Context ctx = base::Context::Background().WithTimeout(kCallToolLimit);
  // Taken from the resolver, so walkthroughs and find_prs match against the same index.
  walk::RepoIndex* index = walkResolver(d).Repos;
  liveWalkRepo out;
  out.match = alone ? walk::Find(index, ctx, text, {}) : walk::Named(index, ctx, text);
  ctx.Cancel();
  // A verbatim match is the text's own owner/name: for "nobody/else" the repository is filled in,
  // but it does not count as settled.
  if (!out.match.Repo.empty() && !out.match.Verbatim) {
    out.settled = true;
  } else if (!out.match.Candidates.empty()) {
    auto err = out.match.Err();
    json::Value answer = json::Value::object();
    answer["error"] = (err ? err->Message() : std::string()) + ".";
    answer["candidates"] = out.match.Candidates;
    answer["next"] = "Ask Tavi which one, then call walk_start again with the subject as owner/repo #N and no project.";
    out.answer = std::move(answer);
  }
  return out;
}

}  // namespace pellora::daemon
