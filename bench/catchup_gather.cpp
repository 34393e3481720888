// The catch-up gather of one fixture project and the glances of 24, with a
// fake gh that answers at once. Prints the gather's time as a ratio to its
// slowest step run alone, and the glances' time as a ratio to two single
// glances: the steps, and the glances, run side by side, so both ratios
// should stay near 1.
//
// The project: 15 branches, 40 commits, 2 worktrees, 3 stashes and eight
// Claude Code transcripts of 2 MiB.
//
//   bench_catchup_gather [rounds]
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "catchup/glance.h"
#include "catchup/snapshot.h"
#include "claude/past.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

// Set once at the start of main, before the helpers below build paths from it.
std::string root;

// Runs a bash script in `root` and ends the benchmark if it fails. The private HOME and
// GIT_CONFIG_NOSYSTEM keep the machine's git settings out of the fixture. The `at` function fixes
// both dates of a git command: `at 12 git commit` is authored and committed on 2026-02-12 at noon,
// so history doesn't depend on when the benchmark runs.
void sh(const std::string& script) {
  base::RunOptions o;
  o.args = {"bash", "-ec",
            "export HOME=" + root + "/home GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=a@b "
            "GIT_COMMITTER_NAME=Ada GIT_COMMITTER_EMAIL=a@b\n"
            "at() { local d=\"2026-02-$1T12:00:00Z\"; shift; GIT_AUTHOR_DATE=$d GIT_COMMITTER_DATE=$d \"$@\"; }\n" +
                script};
  o.dir = root;
  auto r = base::Run(o);
  // Either bash could not be run at all, or it ran and exited with a failure; only the second has
  // stderr text to show.
  if (!r || !r->exit.Success()) {
    std::fprintf(stderr, "fixture script failed: %s\n", r ? r->stderr_text.c_str() : r.error().Message().c_str());
    std::exit(1);
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// With the default five rounds this is the third smallest, so one slow round doesn't move the
// result. It needs at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The folder name comes from EncodeProjectDir, under the same `projects` folder that main gives
// the gatherer, so the sessions step can find these files by the project's path.
void writeTranscripts(const std::string& dir) {
  const std::string folder = root + "/projects/" + claude::EncodeProjectDir(dir);
  std::filesystem::create_directories(folder);
  const std::string pad = base::Sprintf(R"({"type":"system","subtype":"x","content":%q})", std::string(4000, 'x')) + "\n";
  for (int i = 0; i < 8; ++i) {
    const std::string id = base::Sprintf("session-%d", i);
    std::string body;
    // Each pass adds a prompt, a reply and twenty 4 KB filler lines, about 81 KB, so a file takes
    // about 26 passes and ends slightly over 2 MiB.
    while (body.size() < (std::size_t{2} << 20)) {
      body += base::Sprintf(R"({"type":"user","sessionId":%q,"cwd":%q,"entrypoint":"cli","message":{"role":"user","content":"fix the build"}})", id, dir) + "\n";
      body += base::Sprintf(R"({"type":"assistant","sessionId":%q,"cwd":%q,"message":{"role":"assistant","content":[{"type":"text","text":"Fixed it."}]}})", id, dir) + "\n";
      for (int k = 0; k < 20; ++k) body += pad;
    }
    const std::string path = folder + "/" + id + ".jsonl";
    std::ofstream(path) << body;
    // Set after the write, which would otherwise stamp the current time. The files lie 1000 s
    // apart, session-7 the newest, so their order is fixed however fast they were written.
    struct timeval times[2] = {{1772000000 + i * 1000, 0}, {1772000000 + i * 1000, 0}};
    ::utimes(path.c_str(), times);
  }
}

// Each file is named after the start of a gh command line, with % in place of the slash in
// acme/widgets, since a file name can't contain one.
void writeGhFixtures(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& key, const std::string& text) { std::ofstream(dir + "/" + key + ".out") << text; };
  std::string prs = "[", issues = "[", merged = "[";
  for (int i = 1; i <= 20; ++i) {
    // The comma goes before every item but the first, and the closing bracket is added when the
    // file is written.
    prs += base::Sprintf(R"(%s{"number":%d,"title":"PR %d","headRefName":"b%d","updatedAt":"2026-02-20T00:00:00Z","url":"u","author":{"login":"ada"},"statusCheckRollup":[{"conclusion":"SUCCESS"}]})",
                         i > 1 ? "," : "", i, i, i);
    // Merged requests are numbered 101 to 120, apart from the open ones (1 to 20) and the issues
    // (201 to 240). i % 8 keeps the day between 20 and 27, valid in February.
    merged += base::Sprintf(R"(%s{"number":%d,"title":"M %d","headRefName":"m%d","mergedAt":"2026-02-2%dT00:00:00Z","url":"u"})",
                            i > 1 ? "," : "", 100 + i, i, i, i % 8);
  }
  for (int i = 1; i <= 40; ++i) {
    // Every fifth issue is titled QA, 8 of the 40. In this raw string \n stays two characters,
    // which JSON reads as a line break between one open and one ticked task.
    issues += base::Sprintf(R"(%s{"number":%d,"title":"%s %d","url":"u","body":"- [ ] a\n- [x] b","updatedAt":"2026-02-1%dT00:00:00Z","createdAt":"2026-01-01T00:00:00Z","labels":[{"name":"bug"}]})",
                            i > 1 ? "," : "", 200 + i, i % 5 == 0 ? "QA" : "Issue", i, i % 10);
  }
  put("pr list --repo acme%widgets --state open", prs + "]");
  put("pr list --repo acme%widgets --state merged", merged + "]");
  put("issue list", issues + "]");
  put("run list", R"([{"databaseId":1,"name":"CI","conclusion":"success","status":"completed","createdAt":"2026-02-20T00:00:00Z","url":"r"}])");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/pellora-bench-catchup-XXXXXX";
  root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/gh", root + "/bin/gh");
  ::setenv("PATH", (root + "/bin:" + std::getenv("PATH")).c_str(), 1);
  ::setenv("FAKE_GH_DIR", (root + "/gh").c_str(), 1);
  writeGhFixtures(root + "/gh");

  // Commit days run from 10 to 27 and wrap, so commit 18 is dated before commit 17. The branches
  // fork from the last five trunk commits. update-ref and symbolic-ref fake a fetched origin with
  // its default branch, so no network is needed. Each stash push leaves the tree clean for the
  // next one. Of the two worktrees only wt1 has an uncommitted change.
  sh(R"(git init -q -b trunk widgets && cd widgets
for i in $(seq 1 40); do echo "line $i" >> f.txt; git add f.txt; at $(( 10 + i % 18 )) git commit -q -m "commit $i"; done
git remote add origin git@github.com:acme/widgets.git
git update-ref refs/remotes/origin/trunk HEAD && git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk
for i in $(seq 1 15); do git switch -q -c b$i trunk~$(( i % 5 )); echo $i > b$i.txt; git add b$i.txt; at 2$(( i % 8 )) git commit -q -m "branch $i"; done
git switch -q trunk
for i in 1 2 3; do echo "s$i" >> f.txt; at 2$i git stash push -q -m "stash $i"; done
git worktree add -q -b wt1 ../widgets-wt1 && git worktree add -q -b wt2 ../widgets-wt2
echo change >> ../widgets-wt1/f.txt)");
  const std::string dir = root + "/widgets";
  writeTranscripts(dir);

  catchup::Gatherer g;
  g.Run = catchup::ExecRunner;
  g.Transcripts = root + "/projects";
  const base::Context ctx = base::Context::Background();

  std::vector<double> gathers;
  catchup::Snapshot last;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    last = g.Gather(ctx, "widgets", dir);
    gathers.push_back(ms(Clock::now() - t0));
  }
  // Taken from the last round's timings alone; on a tie the earlier step stays.
  std::string slowest;
  base::Duration slowest_took{};
  for (const auto& [name, took] : last.Steps) {
    if (took > slowest_took) slowest = name, slowest_took = took;
  }
  // The slowest step's work alone, as the gather runs it.
  const std::string default_branch = g.defaultBranch(ctx, dir);
  // The default branch is looked up outside this lambda, so that lookup isn't timed as part of the
  // step.
  auto alone = [&] {
    catchup::Snapshot s;
    s.Repo = "acme/widgets";
    s.DefaultBranch = default_branch;
    // These names must match the ones Gather records in Steps; any other name falls through to the
    // runs query.
    if (slowest == "git") {
      auto listing = g.Run(ctx, dir, "git", {"for-each-ref", "--sort=-committerdate",
                                             "--format=%(refname)%09%(objectname:short)%09%(committerdate:iso-strict)%09%(subject)",
                                             "refs/heads"});
      g.branches(ctx, dir, default_branch, listing.out);
      g.commits(ctx, dir, default_branch);
    } else if (slowest == "wip") {
      g.wip(ctx, dir, nullptr);
      g.Run(ctx, dir, "git", {"stash", "list", "--format=%gd%x09%cI%x09%s"});
    } else if (slowest == "sessions") {
      g.sessions(dir);
    } else if (slowest == "gh prs") {
      (void)g.openPRs(ctx, dir, s);
    } else if (slowest == "gh merged") {
      (void)g.mergedPRs(ctx, dir, s);
    } else if (slowest == "gh issues") {
      (void)g.issues(ctx, dir, s);
    } else {
      (void)g.runs(ctx, dir, s);
    }
  };
  std::vector<double> alones;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    alone();
    alones.push_back(ms(Clock::now() - t0));
  }
  const double gather_ms = median(gathers), alone_ms = median(alones);
  std::printf("gather: %.1f ms (median of %d); slowest step %s alone: %.1f ms; ratio %.2f\n", gather_ms, rounds,
              slowest.c_str(), alone_ms, gather_ms / alone_ms);
  // The counts show that the gather really saw the fixture, as an empty snapshot would also be
  // quick.
  std::printf("snapshot: %zu commits, %zu branches, %zu worktrees with work, %zu stashes, %zu sessions, missing %zu\n",
              last.Commits.size(), last.Branches.size(), last.WIP.size(), last.Stashes.size(), last.Sessions.size(),
              last.Missing.size());

  std::string projects_script;
  std::vector<catchup::ProjectRef> projects;
  for (int i = 0; i < 24; ++i) {
    const std::string name = base::Sprintf("p%02d", i);
    // Each project has three commits, a side branch one commit back and an untracked file. They
    // all share the acme/widgets remote, so one set of gh fixtures covers them. The closing `cd
    // ..` matters: the pieces run in one shell, and the next project must start from `root` to
    // match its path below.
    projects_script += "git init -q -b main " + name + " && cd " + name +
                       " && for k in 1 2 3; do echo $k >> a.txt; git add a.txt; at 1$k git commit -q -m c$k; done && "
                       "git remote add origin git@github.com:acme/widgets.git && git branch side HEAD~1 && "
                       "echo w > wip.txt && cd ..\n";
    projects.push_back({name, root + "/" + name});
  }
  sh(projects_script);
  std::vector<double> all, one;
  // Both measurements are taken in every round, so a change in the machine's load touches them
  // alike.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::vector<catchup::Glance> got = g.Glances(ctx, projects);
    all.push_back(ms(Clock::now() - t0));
    // A short result only warns; the timing is still counted.
    if (got.size() != projects.size()) std::fprintf(stderr, "only %zu glances\n", got.size());
    // Restarted here so the size check isn't timed.
    t0 = Clock::now();
    (void)g.glance(ctx, projects[0]);
    one.push_back(ms(Clock::now() - t0));
  }
  // If 24 glances take 60 ms and one takes 25 ms, the ratio is 60 / 50 = 1.2; run one after
  // another they would come to about 12.
  const double all_ms = median(all), one_ms = median(one);
  std::printf("glances of 24 projects: %.1f ms; one glance: %.1f ms; ratio to two single glances %.2f\n", all_ms,
              one_ms, all_ms / (2 * one_ms));
  std::filesystem::remove_all(root);
  return 0;
}
