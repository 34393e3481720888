// `pellora style [dir] | edit | reset`: the answer style that new sessions
// are given, whether it applies here, and the user's own copy of it.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "cmd/common.h"
#include "config/config.h"
#include "naming/naming.h"
#include "style/style.h"

// Shows, edits or resets the answer style, working from the loaded configuration. runStyle picks
// the action; editStyle makes sure the user's copy exists, records its path and hands it to an
// editor through runAttached, while resetStyle clears only that path. An empty path stands for the
// shipped default, so a reset leaves the user's file on disk.
extern char** environ;

namespace pellora::cmd {
namespace {

// Runs `program` (looked up on the search path, not split into words) with
// one argument, on this process's terminal, and waits for it.
base::Status runAttached(const std::string& program, const std::string& arg) {
  auto path = base::LookPath(program);
  if (!path) return base::Fail(path.error());
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid;
  // posix_spawn returns the error number itself instead of setting errno, hence e. With no file
  // actions given, the child inherits this process's terminal.
  if (int e = ::posix_spawn(&pid, path->c_str(), nullptr, nullptr, argv.data(), environ); e != 0)
    return base::Fail(base::Errorf("fork/exec %s: %s", *path, base::ErrnoText(e)));
  int status = 0;
  // A signal can cut the wait short with EINTR. Without the retry, status would still be 0, which
  // reads as a successful exit, and the command would go on while the editor is still open.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return base::Fail(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  return base::Fail(base::Sprintf("signal: %d", WTERMSIG(status)));
}

base::Status editStyle(config::Resolved& cfg) {
  std::string configured = cfg.LoadedAnswerStyle().Path;
  std::string path = configured.empty() ? base::Join({base::Dir(cfg.ConfigPath), "answer-style.md"}) : configured;
  // path may begin with ~ and is the form the configuration stores; expanded is what the file
  // calls and the editor get.
  auto expanded = config::ExpandHome(path);
  if (!expanded) return base::Fail(expanded.error());
  auto info = base::Stat(*expanded);
  // Only a missing file is filled with the default, so a copy kept from before a reset is picked
  // up again with its edits.
  if (!info && info.error().Is(base::ErrorKind::kNotFound)) {
    if (auto st = base::MkdirAll(base::Dir(*expanded), 0700); !st) return st;
    if (auto st = base::WriteFile(*expanded, style::kDefault, 0600); !st) return st;
    Print(base::Sprintf("Copied the default to %s\n", *expanded));
  }
  // The two differ only when no path was configured. Saving the path after the file is written
  // means a failed write leaves the setting as it was.
  if (path != configured) {
    if (auto st = cfg.SetAnswerStylePath(path); !st) return st;
    Print("Pellora will use it from now on. `pellora style reset` goes back to the default.\n");
  }
  const char* visual = std::getenv("VISUAL");
  const char* editor = std::getenv("EDITOR");
  // VISUAL wins over EDITOR, and a variable set to nothing counts as unset.
  std::string program = visual && *visual ? visual : editor && *editor ? editor : "";
  if (program.empty()) {
    Print(base::Sprintf("Set $EDITOR to open it automatically. For now: %s\n", *expanded));
    return {};
  }
  // Text still buffered in stdout has to reach the terminal before the editor takes it over.
  std::fflush(stdout);
  if (auto st = runAttached(program, *expanded); !st)
    return base::Fail(base::Errorf("running %s: %w", program, st.error()));
  Print("Saved. New sessions will use it; sessions already open keep what they started with.\n");
  return {};
}

base::Status resetStyle(config::Resolved& cfg) {
  std::string former = cfg.LoadedAnswerStyle().Path;
  if (former.empty()) {
    Print("Already using the default Pellora ships.\n");
    return {};
  }
  if (auto st = cfg.SetAnswerStylePath(""); !st) return st;
  Print(base::Sprintf("Back to the default Pellora ships. Your version is still at %s.\n", former));
  return {};
}

}  // namespace

base::Status runStyle(const Args& args) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  // These two words are taken as actions first, so a directory of that name has to be given as
  // ./edit or ./reset.
  if (!args.empty() && args[0] == "edit") return editStyle(*cfg);
  if (!args.empty() && args[0] == "reset") return resetStyle(*cfg);
  std::string dir = args.empty() ? "." : args[0];
  auto abs = base::Abs(dir);
  if (!abs) return base::Fail(abs.error());
  std::string label = naming::Project(*abs);
  if (label.empty()) label = *abs;
  config::AnswerStyle settings = cfg->LoadedAnswerStyle();
  if (style::EnabledFor(settings, *abs)) {
    Print(base::Sprintf("On for %s, from %s.\n\n", label, style::Source(settings)) + style::Text(settings) + "\n");
  } else {
    Print(base::Sprintf("Off for %s. Sessions here start exactly as they would with Pellora uninstalled.\n", label));
  }
  return {};
}

}  // namespace pellora::cmd
