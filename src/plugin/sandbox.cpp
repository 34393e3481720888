#include "plugin/sandbox.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "json/record.h"
#include "plugin/manifest.h"

namespace pellora::plugin {

void to_json(json::Value& j, const SandboxSpec& v) {
  json::Writer w(j);
  w.Always("command", v.command);
  w.Always("dir", v.dir);
  w.Always("read", v.read);
  w.Always("write", v.write);
  w.Always("mem_bytes", v.mem_bytes);
  w.Always("cpu_seconds", v.cpu_seconds);
  w.Always("network", v.network);
  w.Always("env", v.env);
  w.OmitEmpty("hide", v.hide);
}

void from_json(json::Reader& r, SandboxSpec& v) {
  r.Read("command", v.command);
  r.Read("dir", v.dir);
  r.Read("read", v.read);
  r.Read("write", v.write);
  r.Read("mem_bytes", v.mem_bytes);
  r.Read("cpu_seconds", v.cpu_seconds);
  r.Read("network", v.network);
  r.Read("env", v.env);
  r.Read("hide", v.hide);
}

base::Status SandboxMain(std::span<const std::string> args) {
  if (args.size() != 1) return base::Fail(base::Sprintf("usage: pellora %s <spec>", "__plugin-sandbox"));
  auto spec = json::Decode<SandboxSpec>(args[0]);
  if (!spec) return base::Fail(base::Errorf("sandbox spec: %w", spec.error()));
  if (spec->command.empty()) return base::Fail("sandbox spec has no command");
  return confineAndExec(*spec);
}

base::Status confineAndExec(const SandboxSpec& spec) {
  return sandbox_internal::confineWith(spec, kBwrapPath);
}

namespace sandbox_internal {
namespace {

// The path with its symbolic links resolved, or the cleaned path itself
// when it cannot be resolved (it does not exist).
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::Clean(path);
}

bool withinAny(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots)
    if (PathWithin(path, root)) return true;
  return false;
}

// Where `name` is on PATH outside every hidden place, where the program
// could not see it: the first such executable, or an error. A name with a
// slash is taken as it is.
base::Result<std::string> lookOutside(const std::string& name, const std::vector<std::string>& hidden) {
  if (name.find('/') != std::string::npos) return base::LookPath(name);
  const char* env_path = std::getenv("PATH");
  std::string path_list = env_path != nullptr ? env_path : "";
  std::optional<std::string> hidden_hit;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t colon = path_list.find(':', start);
    if (colon == std::string::npos) colon = path_list.size();
    std::string dir = path_list.substr(start, colon - start);
    start = colon + 1;
    auto found = base::LookPathIn(name, dir.empty() ? "." : dir);
    if (!found) continue;
    std::string abs = base::IsAbs(*found) ? base::Clean(*found) : base::Abs(*found).value_or(*found);
    if (withinAny(abs, hidden) || withinAny(resolvedPath(abs), hidden)) {
      if (!hidden_hit) hidden_hit = abs;
      continue;
    }
    return abs;
  }
  if (hidden_hit)
    return base::Fail(base::Sprintf(
        "%s is on PATH only in places hidden from plugins (such as %s); put one outside the home directory "
        "and /tmp on the daemon's PATH",
        name, *hidden_hit));
  return base::LookPath(name);
}

void limit(int resource, rlim_t value) {
  struct rlimit rl{value, value};
  (void)::setrlimit(resource, &rl);  // a limit that cannot be set is not a failure
}

}  // namespace

namespace {

std::size_t pathDepth(const std::string& p) {
  return p == "/" ? 0 : static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
}

}  // namespace

std::vector<std::string> bwrapArgs(const SandboxSpec& spec, const std::string& home,
                                   const std::vector<std::string>& hides, const std::string& program) {
  std::vector<std::string> a = {"--unshare-net", "--ro-bind", "/", "/"};
  auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
  // What the program sees of a path is decided by the deepest of the
  // emptied places that holds it: below a hidden place (the state directory
  // with the daemon's socket, /tmp and /run/user/<uid> with the session
  // bus's and agents' sockets) nothing; below the home directory only the
  // declared read paths. A pathname socket connects whatever the network
  // namespace, and through a read-only bind, so a read path of ~ or / must
  // not bring a hidden place back; and a home directory that lies inside a
  // hidden place (a home under /tmp) keeps its read paths. Mounting the
  // places from the outside in, each followed by what it lets through,
  // gives exactly that: a later mount covers an earlier one below it.
  bool home_read = false;  // a read path brings the whole home directory back
  for (const auto& r : spec.read)
    if (PathWithin(home, resolvedPath(base::Clean(r)))) home_read = true;
  const bool home_hidden = std::find(hides.begin(), hides.end(), home) != hides.end();
  std::vector<std::string> places = hides;
  if (!home_hidden) places.push_back(home);
  std::stable_sort(places.begin(), places.end(),
                   [](const std::string& x, const std::string& y) { return pathDepth(x) < pathDepth(y); });
  std::vector<std::string> emptied;  // remounted read-only at the end
  for (const auto& place : places) {
    if (place != home || home_hidden) {
      add({"--perms", "0555", "--tmpfs", place});
      emptied.push_back(place);
      continue;
    }
    const bool inside_hidden =
        std::any_of(hides.begin(), hides.end(), [&home](const std::string& h) { return PathWithin(home, h); });
    if (home_read) {
      // Covered by a hidden place that holds it: bound back whole.
      if (inside_hidden) add({"--ro-bind", home, home});
      continue;
    }
    add({"--perms", "0555", "--tmpfs", home});
    emptied.push_back(home);
    // Each read path in the home directory is bound where it leads, so
    // that the places hidden after it stay hidden through a symbolic link
    // (a link to the state directory, or to /, shows no socket); a link in
    // the home directory is made again there. A read path that leads
    // outside the home directory is seen as the system is, unless a hidden
    // place holds it.
    for (const auto& r : spec.read) {
      const std::string lexical = base::Clean(r);
      const std::string real = resolvedPath(lexical);
      if (PathWithin(real, home)) add({"--ro-bind-try", real, real});
      if (real != lexical && PathWithin(lexical, home) && lexical != home) add({"--symlink", real, lexical});
    }
  }
  // A fresh /dev and /proc, never the system's devices.
  add({"--dev", "/dev", "--proc", "/proc"});
  add({"--ro-bind", spec.dir, spec.dir});
  for (const auto& w : spec.write)
    if (w != "/dev/null") add({"--bind", w, w});
  // The mount points made inside the empty file systems stay unwritable too.
  for (const auto& e : emptied) add({"--remount-ro", e});
  add({"--remount-ro", "/dev", "--unshare-pid", "--unshare-ipc", "--new-session", "--die-with-parent", "--cap-drop",
       "ALL", "--clearenv"});
  for (const auto& entry : spec.env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    add({"--setenv", entry.substr(0, eq), entry.substr(eq + 1)});
  }
  add({"--chdir", spec.dir, "--", program});
  a.insert(a.end(), spec.command.begin() + 1, spec.command.end());
  return a;
}

base::Status confineWith(const SandboxSpec& spec, const std::string& bwrap) {
  if (spec.command.empty()) return base::Fail("sandbox spec has no command");
  const char* home_env = std::getenv("HOME");
  std::string home = home_env != nullptr ? home_env : "";
  if (home.empty() || !base::IsAbs(home))
    return base::Fail("HOME is not set to a directory; refusing to run a plugin without a home directory to hide");
  home = base::Clean(home);
  if (spec.network)
    return base::Fail(
        "the plugin declares network hosts, and this sandbox cannot limit the network to them; refusing to run it");

  // The places hidden from the program: those that exist are covered with
  // an empty, read-only file system.
  std::vector<std::string> hides;
  // Both where a place is named and where it leads.
  auto hideIfThere = [&hides](const std::string& p) {
    std::string clean = base::Clean(p);
    if (!base::IsAbs(clean) || clean == "/" || !base::Exists(clean)) return;
    for (const std::string& h : {clean, resolvedPath(clean)})
      if (h != "/" && std::find(hides.begin(), hides.end(), h) == hides.end()) hides.push_back(h);
  };
  hideIfThere("/tmp");
  hideIfThere(base::Sprintf("/run/user/%d", static_cast<int>(::getuid())));
  for (const auto& h : spec.hide) hideIfThere(h);

  std::vector<std::string> hidden = {home, resolvedPath(home), "/tmp", base::Sprintf("/run/user/%d", static_cast<int>(::getuid()))};
  for (const auto& h : spec.hide) {
    if (!base::IsAbs(h)) continue;
    hidden.push_back(base::Clean(h));
    hidden.push_back(resolvedPath(h));
  }
  auto program = lookOutside(spec.command[0], hidden);
  if (!program) return base::Fail(program.error());
  if (::chdir(spec.dir.c_str()) != 0) return base::Fail(base::PathError("chdir", spec.dir, errno));

  std::vector<std::string> args = bwrapArgs(spec, home, hides, *program);
  args.insert(args.begin(), bwrap);
  if (!base::Exists(bwrap)) return base::Fail("bwrap is missing; refusing to run a plugin unconfined");

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Limits last, with nothing left to allocate: they carry over into bwrap
  // and the program.
  if (spec.mem_bytes > 0) limit(RLIMIT_AS, static_cast<rlim_t>(spec.mem_bytes));
  if (spec.cpu_seconds > 0) limit(RLIMIT_CPU, static_cast<rlim_t>(spec.cpu_seconds));
  limit(RLIMIT_FSIZE, rlim_t{16} << 20);
  limit(RLIMIT_CORE, 0);
  ::execve(bwrap.c_str(), argv.data(), envp.data());
  return base::Fail(base::PathError("exec", bwrap, errno));
}

}  // namespace sandbox_internal
}  // namespace pellora::plugin
