// Opening agents in tabs and panes: the session's tabs and the folders they
// work in, the project's tab, a new tab or a pane stacked or beside in it,
// and the headless client that zellij's pane actions need when no client 1
// is attached.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "mux/mux.h"

namespace pellora::mux {

namespace {

// One open at a time: two starts of one project at once (the app and the
// voice) would both find no tab and make two of the same name.
std::mutex& openMu() {
  // Allocated once and never deleted, so the mutex outlives static destruction and an open still
  // running at process exit locks a live object. Initialising a function-local static is
  // thread-safe, so two first callers get the same mutex.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Bounds for settled, which samples the pane list twice a second. If no pane ever reports a
// folder, the wait runs the full 15 seconds, and Open holds its mutex all that time.
constexpr auto kSettleWithin = std::chrono::seconds(15);
constexpr auto kSettleEvery = std::chrono::milliseconds(500);
// attachHeadless sleeps this one second before its first check, then polls for up to five more.
// Their sum is the 6s written in its error text, so change them together.
constexpr auto kAttachGrace = std::chrono::seconds(1);
constexpr auto kAttachWithin = std::chrono::seconds(5);
constexpr auto kAttachEvery = std::chrono::milliseconds(500);
// The time stop gives the client to end after SIGHUP before it sends SIGKILL.
constexpr auto kHangupGrace = std::chrono::seconds(3);

// Floating and plugin panes say nothing about which project a tab belongs to or how its panes are
// laid out, so TabsOf, Placement and the search for a new tab's first pane skip them.
bool Tiled(const PaneInfo& p) { return !p.IsPlugin && !p.IsFloating; }

// Counts floating panes as well, unlike TabsOf. The number serves only as a measure of progress:
// settled takes an unchanged count to mean that folders have stopped appearing.
std::size_t PanesWithFolders(const std::vector<PaneInfo>& panes) {
  return static_cast<std::size_t>(
      std::count_if(panes.begin(), panes.end(), [](const PaneInfo& p) { return !p.IsPlugin && !p.Cwd.empty(); }));
}

// Gives the form that clientTabs looks up in list-clients' output, such as terminal_3. The prefix
// keeps a plugin and a terminal pane with the same number apart.
std::string PaneNameOf(const PaneInfo& p) { return (p.IsPlugin ? "plugin_" : "terminal_") + std::to_string(p.ID); }

}  // namespace

// Groups the flat pane list into tabs in the order first seen, then sorts them by position. A tab
// with only plugin or floating panes is still returned, with no Dirs, so TabFor can't choose it.
// Two panes in one folder add that folder twice, which gives it two votes there.
std::vector<Tab> TabsOf(const std::vector<PaneInfo>& panes) {
  std::vector<Tab> tabs;
  std::vector<std::int64_t> positions;
  std::map<std::int64_t, std::size_t> index;
  for (const auto& p : panes) {
    // tabs.size() is the index a new tab is about to get. For a known tab try_emplace changes
    // nothing, so it->second is the right index in both cases.
    auto [it, fresh] = index.try_emplace(p.TabID, tabs.size());
    if (fresh) {
      tabs.push_back(Tab{p.TabID, p.TabName, {}});
      positions.push_back(p.TabPos);
    }
    // Cleaned here, as TabFor cleans the folder it looks for, because Within compares the two
    // purely as text.
    if (Tiled(p) && !p.Cwd.empty()) tabs[it->second].Dirs.push_back(base::Clean(p.Cwd));
  }
  std::vector<std::size_t> order(tabs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices instead of tabs because the positions sit in a parallel vector. Positions {2, 0,
  // 1} give the order {1, 2, 0}. The stable sort keeps tabs of equal position in the order first
  // seen.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return positions[a] < positions[b]; });
  std::vector<Tab> sorted;
  for (auto i : order) sorted.push_back(std::move(tabs[i]));
  return sorted;
}

// The slash at the end of the prefix stops /a/bc from counting as inside /a/b. Trimming one first
// turns the folder "/" into the prefix "/" and not "//", so absolute paths lie within the root.
// Links are not resolved, and both paths should already be cleaned.
bool Within(std::string_view dir, std::string_view folder) {
  if (dir == folder) return true;
  const std::string prefix = base::TrimSuffix(folder, "/") + "/";
  return base::HasPrefix(dir, prefix);
}

// Each pane votes for its tab. For /p, a tab with panes in /p and /p/src beats a tab with one pane
// in /p. No pane inside the folder gives nullopt, which makes Open create a tab.
std::optional<Tab> TabFor(const std::vector<Tab>& tabs, std::string_view folder) {
  const std::string clean = base::Clean(folder);
  std::size_t best = 0;
  const Tab* winner = nullptr;
  for (const auto& t : tabs) {
    const auto count = static_cast<std::size_t>(
        std::count_if(t.Dirs.begin(), t.Dirs.end(), [&](const std::string& d) { return Within(d, clean); }));
    // Strictly greater, starting from zero, so a tab without a matching pane can't win and a tie
    // stays with the earlier tab in the list.
    if (count > best) {
      best = count;
      winner = &t;
    }
  }
  if (winner == nullptr) return std::nullopt;
  return *winner;
}

// A tiled pane of one row or less is taken as the collapsed title line of a stack. Rows of 40 and
// 1 in the tab therefore give "stacked", while 40 and 40 give "beside". Open turns the word into
// new-pane's flags and also returns it to its caller.
std::string Placement(const std::vector<PaneInfo>& panes, std::int64_t tab) {
  for (const auto& p : panes) {
    if (p.TabID == tab && Tiled(p) && p.Rows <= 1) return "stacked";
  }
  return "beside";
}

// Accepts "terminal_7" or a bare "7" and gives "7". Other text, "plugin_7" included, gives an
// empty string, which Open takes as the cue to look the pane up by name.
std::string ParsePaneID(std::string_view output) {
  const std::string rest = base::TrimPrefix(base::TrimSpace(output), "terminal_");
  return ParseDecimal(rest, nullptr) ? rest : "";
}

// Within single quotes a shell has no escape, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) { return "'" + base::ReplaceAll(text, "'", "'\\''") + "'"; }

// Skips the first line as the header and compares the whole first word, so client 11 does not pass
// for client 1.
bool HasClientOne(std::string_view output) {
  const auto lines = base::Split(output, "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = base::Fields(lines[i]);
    if (!words.empty() && words.front() == "1") return true;
  }
  return false;
}

base::Result<std::vector<Tab>> Zellij::Tabs(const base::Context& ctx) const {
  auto panes = PanesOf(ctx, SessionName);
  if (!panes) return base::Fail(panes.error());
  return TabsOf(*panes);
}

// Returns once two samples in a row show the same count above zero. Counts of 0, 2, 3, 3 return at
// the fourth sample, after about 1.5 seconds. Matching folders any earlier could miss a project's
// tab whose panes have not reported yet, and Open would make a second one.
base::Result<std::vector<PaneInfo>> Zellij::settled(const base::Context& ctx) const {
  const auto deadline = std::chrono::steady_clock::now() + kSettleWithin;
  std::optional<std::size_t> previous;
  for (;;) {
    auto panes = PanesOf(ctx, SessionName);
    if (!panes) return base::Fail(panes.error());
    const std::size_t count = PanesWithFolders(*panes);
    if (count > 0 && previous == count) return panes;
    // Running out of time is not an error: the latest list is returned as it is, perhaps with few
    // folders or none. Only a failed listing fails the wait, and that at once.
    if (std::chrono::steady_clock::now() >= deadline || ctx.WaitFor(kSettleEvery)) return panes;
    previous = count;
  }
}

// Joins each client's pane from list-clients with the pane list to learn which tab the client is
// viewing. The caller passes a list taken close to the call, since a client whose pane is not in
// it is left out.
base::Result<Zellij::ClientViews> Zellij::clientTabs(const base::Context& ctx,
                                                     const std::vector<PaneInfo>& panes) const {
  auto listed = action(ctx, SessionName, {"list-clients"});
  if (!listed.status) return base::Fail(listed.status.error());
  std::map<std::string, std::int64_t> tab_of;
  for (const auto& p : panes) tab_of[PaneNameOf(p)] = p.TabID;
  ClientViews views;
  const auto lines = base::Split(listed.out, "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = base::Fields(lines[i]);
    if (words.size() < 2) continue;
    if (auto it = tab_of.find(words[1]); it != tab_of.end()) views.emplace_back(words[0], it->second);
  }
  return views;
}

// The fallback for an answer from new-pane that holds no ID. A failed listing, no match and two
// matches all give an empty string, so the caller can't tell them apart.
std::string Zellij::findPane(const base::Context& ctx, std::int64_t tab, const std::string& title) const {
  auto panes = PanesOf(ctx, SessionName);
  if (!panes) return "";
  std::optional<std::int64_t> found;
  for (const auto& p : *panes) {
    if (p.TabID != tab || p.IsPlugin || p.Title != title) continue;
    // Two of that name: either may be another start's, so neither is taken.
    if (found) return "";
    found = p.ID;
  }
  return found ? std::to_string(*found) : "";
}

// Compares the clients' tabs before and after new-tab, and moves back a client that is now on the
// new tab but was elsewhere. The command carries a tab ID and no client, and the loop ends after
// one such move, whether it worked or not.
void Zellij::restoreView(const base::Context& ctx, const ClientViews& before, const std::vector<PaneInfo>& after,
                         std::int64_t tab) const {
  if (before.empty()) return;
  auto now = clientTabs(ctx, after);
  if (!now) {
    log("zellij: could not list clients after making a tab: %v", now.error());
    return;
  }
  for (const auto& [client, viewing] : *now) {
    if (viewing != tab) continue;
    auto was = std::find_if(before.begin(), before.end(), [&](const auto& v) { return v.first == client; });
    // A client that attached since the first listing has no earlier tab to return to.
    if (was == before.end() || was->second == tab) continue;
    auto moved = action(ctx, SessionName, {"go-to-tab-by-id", std::to_string(was->second)});
    if (moved.status) {
      log("zellij: put client %s back on tab %d", client, was->second);
    } else {
      log("zellij: could not put client %s back on tab %d: %v", client, was->second, moved.status.error());
    }
    return;
  }
}

// A failure is only logged because the command already runs in the new tab, and a missing name is
// no reason to report the open as failed.
void Zellij::name(const base::Context& ctx, const std::string& pane, const std::string& title) const {
  if (title.empty()) return;
  if (auto named = Title(ctx, SessionName, pane, title); !named) {
    log("zellij: naming pane %s %q: %v", pane, title, named.error());
  }
}

// Runs one action with client 1 present. A set run hook gets the action directly, with no process
// attached. If both attempts to attach fail, the action is still tried, and Open recognises its
// empty answer.
CommandOutput Zellij::withClient(const base::Context& ctx, const std::vector<std::string>& args) const {
  if (run) return action(ctx, SessionName, args);
  if (auto listed = action(ctx, SessionName, {"list-clients"}); listed.status && HasClientOne(listed.out)) {
    return action(ctx, SessionName, args);
  }
  auto stop = attachHeadless();
  if (!stop) stop = attachHeadless();
  if (!stop) {
    log("zellij: no client 1 attached to %s and attaching one failed: %v", SessionName, stop.error());
    return action(ctx, SessionName, args);
  }
  log("zellij: no client 1 attached to %s, attached one of its own for this", SessionName);
  // The headless client has to stay attached until the action has returned, so it is stopped only
  // afterwards.
  auto result = action(ctx, SessionName, args);
  (*stop)();
  return result;
}

// The headless client: zellij attached in a pseudo-terminal of 200 by 50
// that we hold open (the same effect as BSD's `script -q /dev/null`, which
// util-linux's script refuses). Its output is read and dropped so it never
// blocks on a full terminal.
base::Result<std::function<void()>> Zellij::attachHeadless() const {
  auto bin = binary();
  if (!bin) return base::Fail(bin.error());
  std::vector<std::string> argv_text{*bin, "attach", SessionName};
  std::vector<std::string> env_text = CleanEnv();
  env_text.push_back("TERM=xterm-256color");
  // All allocation is done before the fork, because the child of a process with several threads
  // may call only async-signal-safe functions until execve. The pointers borrow from argv_text and
  // env_text, so neither may change once they are taken.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  winsize size{};
  size.ws_col = 200;
  size.ws_row = 50;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return base::Fail(base::Errorf("attaching a client: %w", base::ErrnoError(errno)));
  if (pid == 0) {
    // forkpty made us a session leader, so we lead our own process group.
    sigset_t none;
    // Blocked and ignored signals survive execve. Without this reset the client could inherit a
    // state in which the SIGHUP from stop has no effect.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed twice.
    _exit(127);
  }
  // Shared by the waiting task and stop. Each holds a shared_ptr, so the state lives until the
  // last of them is done with it.
  struct Headless {
    pid_t pid = -1;
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto h = std::make_shared<Headless>();
  h->pid = pid;
  // The reader owns the terminal's master side: it reads until the client
  // and its terminal are gone, then closes it.
  (void)base::Go([master] {
    char buf[4096];
    for (;;) {
      // Once the other side of the terminal is closed, Linux fails this read with EIO, which ends
      // the loop like an end of file. Only an interrupted read is retried.
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(master);
  });
  (void)base::Go([h] {
    int status = 0;
    // Waiting for the child also reaps it, so no zombie is left behind.
    while (waitpid(h->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(h->mu);
      h->ended = true;
    }
    h->cv.notify_all();
  });
  // The negative number signals the client's whole process group. The predicate is checked before
  // waiting, so a client that has already ended costs no delay.
  std::function<void()> stop = [h] {
    ::kill(-h->pid, SIGHUP);
    std::unique_lock lock(h->mu);
    if (!h->cv.wait_for(lock, kHangupGrace, [&] { return h->ended; })) ::kill(-h->pid, SIGKILL);
  };

  // The probes use a context of their own, so a cancelled caller does not cut them short. Each is
  // still bound by exec's time limit.
  const auto ctx = base::Context::Background();
  std::this_thread::sleep_for(kAttachGrace);
  const auto deadline = std::chrono::steady_clock::now() + kAttachWithin;
  for (;;) {
    if (auto listed = action(ctx, SessionName, {"list-clients"}); listed.status && HasClientOne(listed.out)) {
      return stop;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kAttachEvery);
  }
  // Without this, a client that came up too late would stay attached with nobody left to stop it.
  stop();
  return base::Fail("the client did not attach as client 1 within 6s");
}

base::Result<Opened> Zellij::Open(const base::Context& ctx, const OpenRequest& req) const {
  if (req.Command.empty()) return base::Fail("no command to run");
  // Held from the lookup until the tab or pane exists, so a second start of the same project finds
  // the tab the first one made. Opens of other projects wait too.
  std::lock_guard one(openMu());
  auto started = Ensure(ctx);
  if (!started) return base::Fail(started.error());
  // Ensure returns true only if it had to start the session, and only then do the panes need time
  // to report their folders.
  auto panes = *started ? settled(ctx) : PanesOf(ctx, SessionName);
  if (!panes) return base::Fail(panes.error());
  const auto tab = TabFor(TabsOf(*panes), req.Dir);

  if (!tab) {
    // Must be read before new-tab, which can switch a client to the new tab. If it fails, only the
    // restoring is lost: empty views make restoreView return at once.
    auto views = clientTabs(ctx, *panes);
    if (!views) {
      log("zellij: could not list clients before making a tab, so cannot put the view back: %v", views.error());
      views = ClientViews{};
    }
    // What follows the "--" belongs to the command, so its own flags are not read as zellij's.
    std::vector<std::string> args{"new-tab", "--name", req.TabName, "--cwd", req.Dir, "--"};
    args.insert(args.end(), req.Command.begin(), req.Command.end());
    auto made = action(ctx, SessionName, args);
    if (!made.status) return base::Fail(made.status.error());
    auto after = PanesOf(ctx, SessionName);
    if (!after) return base::Fail(after.error());
    const std::string answer = base::TrimSpace(made.out);
    std::int64_t tab_id = 0;
    if (!ParseDecimal(answer, &tab_id)) {
      log("zellij: new-tab answered %q, looking for the tab by its name", answer);
      // A set, because a tab's panes repeat its ID: three panes of one tab count as one match.
      // Several tabs of the name are an error, since picking one might return another tab's pane.
      std::set<std::int64_t> named;
      for (const auto& p : *after) {
        if (p.TabName == req.TabName) named.insert(p.TabID);
      }
      if (named.empty()) return base::Fail(base::Errorf("zellij did not say which tab it made: %q", answer));
      if (named.size() > 1) {
        return base::Fail(base::Errorf("zellij did not say which tab it made (%q), and %d tabs are named %q", answer,
                                       named.size(), req.TabName));
      }
      tab_id = *named.begin();
    }
    auto first = std::find_if(after->begin(), after->end(),
                              [&](const PaneInfo& p) { return p.TabID == tab_id && Tiled(p); });
    if (first == after->end()) return base::Fail(base::Errorf("zellij made tab %q but it has no pane", req.TabName));
    const std::string pane = std::to_string(first->ID);
    log("zellij: made tab %q (id %d) with pane %s in %s, %s", req.TabName, tab_id, pane, SessionName, req.Dir);
    name(ctx, pane, req.PaneName);
    restoreView(ctx, *views, *after, tab_id);
    return Opened{pane, req.TabName, true, "", *started};
  }

  const std::string placement = Placement(*panes, tab->ID);
  std::vector<std::string> args{"new-pane", "--tab-id", std::to_string(tab->ID)};
  if (placement == "stacked") {
    args.push_back("--stacked");
  } else {
    args.insert(args.end(), {"--direction", "right"});
  }
  args.insert(args.end(), {"--cwd", req.Dir, "--name", req.PaneName, "--"});
  args.insert(args.end(), req.Command.begin(), req.Command.end());
  auto added = withClient(ctx, args);
  if (!added.status) return base::Fail(added.status.error());
  const std::string answer = base::TrimSpace(added.out);
  // The action can succeed and still print nothing, so its status alone does not prove that a pane
  // was made.
  if (answer.empty()) return base::Fail("zellij did not add the pane (no client 1 to act for)");
  std::string pane = ParsePaneID(answer);
  if (pane.empty()) {
    log("zellij: new-pane answered %q, looking for the pane by its name", answer);
    pane = findPane(ctx, tab->ID, req.PaneName);
    if (pane.empty()) return base::Fail("zellij did not say which pane it made");
  }
  // new-pane already passed the name, so this rename mainly tests that zellij can find the pane.
  // If it can't, the pane is closed so that the command does not run on unseen, and the open
  // fails.
  if (auto named = Title(ctx, SessionName, pane, req.PaneName); !named) {
    if (auto closed = action(ctx, SessionName, {"close-pane", "--pane-id", PaneRef(pane)}); !closed.status) {
      log("zellij: closing unplaced pane %s: %v", pane, closed.status.error());
    }
    return base::Fail(base::Errorf("zellij started pane %s but did not place it: %w", pane, named.error()));
  }
  log("zellij: added pane %s to tab %q (%s) in %s, %s", pane, tab->Name, placement, SessionName, req.Dir);
  return Opened{pane, tab->Name, false, placement, *started};
}

}  // namespace pellora::mux
