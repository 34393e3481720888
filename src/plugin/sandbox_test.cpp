#include "plugin/sandbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::ReadFile;
using testing::TempRoot;
using testing::WriteFile;

// A sandbox process: a forked child of the test that confines itself as the
// `__plugin-sandbox` subcommand does, in a process group of its own, with
// the given HOME and PATH.
struct Confined {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Confined startConfined(const SandboxSpec& spec, const std::string& home, const std::string& path,
                       const std::string& bwrap = kBwrapPath) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    auto st = sandbox_internal::confineWith(spec, bwrap);
    std::string line = "pellora: " + (st ? std::string("returned") : st.error().Message()) + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

struct Outcome {
  int status = -1;  // the exit code, or -1 after a signal
  std::string out;
  std::string err;
};

// Reads what the sandbox process writes until it ends (killing it after
// `patience`, and giving up 5 s later).
Outcome finish(Confined c, std::chrono::seconds patience = std::chrono::seconds(30)) {
  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<pollfd> fds = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      if (killed) break;  // something outside the group holds the pipes
      ::kill(-c.pid, SIGKILL);
      killed = true;
      deadline += std::chrono::seconds(5);
      continue;
    }
    if (::poll(fds.data(), fds.size(), left) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// A unix socket listening at `path`, closed at the end.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~UnixListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A TCP listener on 127.0.0.1 and a port of its own.
class TcpListener {
 public:
  TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The world of one daemon: its home directory with a secret and a project,
// its state directory (inside or outside the home directory) with its
// socket, one installed plugin and a run's scratch directory.
struct World {
  TempRoot root;
  std::string home, state, plugin, scratch;

  // Under /var/tmp, or under /tmp, a place hidden from plugins itself.
  explicit World(bool state_in_home, bool under_tmp = false) : root(under_tmp ? "/tmp" : "/var/tmp") {
    home = root.path() + "/h";
    state = state_in_home ? home + "/.pellora" : root.path() + "/state";
    plugin = state + "/plugins/probe";
    scratch = state + "/plugin-scratch/probe-1";
    WriteFile(home + "/.ssh/id_ed25519", "PRIVATE KEY");
    WriteFile(home + "/Code/readme", "readable");
    WriteFile(state + "/config.json", "{}");
    std::filesystem::create_directories(plugin);
    std::filesystem::create_directories(scratch);
  }

  SandboxSpec spec(const std::string& probe, std::vector<std::string> read) const {
    WriteFile(plugin + "/main.py", probe);
    SandboxSpec s;
    s.command = {"python3", "main.py"};
    s.dir = plugin;
    s.read = std::move(read);
    s.write = {scratch, "/dev/null"};
    s.mem_bytes = 256ull << 20;
    s.cpu_seconds = 20;
    s.env = {"PATH=/usr/bin:/bin", "HOME=" + scratch, "TMPDIR=" + scratch, "PYTHONPATH=" + scratch,
             "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1", "LANG=C.UTF-8"};
    s.hide = {state};
    return s;
  }
};

TEST(SandboxMainTest, RefusesItsArgumentsBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "usage: pellora __plugin-sandbox <spec>"},
      {{"{}", "{}"}, "usage: pellora __plugin-sandbox <spec>"},
      {{"not json"}, "sandbox spec: parse error at line 1, column 2: syntax error while parsing value - invalid "
                     "literal; last read: 'no'"},
      {{R"({"command":"python3"})"}, "sandbox spec: json: cannot unmarshal string into Go struct field "
                                     "SandboxSpec.command of type []string"},
      {{R"({"command":[],"dir":"/"})"}, "sandbox spec has no command"},
  };
  for (const auto& c : cases) {
    auto st = SandboxMain(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// Each probe is a plugin program that tries one thing it must not be able
// to do (or one it must) and prints what happened.
struct Probe {
  std::string name;
  std::string code;  // Python; {port}, {home}, {state}, {scratch}, {plugin}, {root} filled in
  std::string want;  // the whole standard output
};

std::string filled(std::string code, const World& w, int port, const std::string& tmp_socket) {
  auto put = [&code](const std::string& key, const std::string& value) {
    for (auto at = code.find(key); at != std::string::npos; at = code.find(key, at + value.size()))
      code.replace(at, key.size(), value);
  };
  put("{port}", std::to_string(port));
  put("{home}", w.home);
  put("{state}", w.state);
  put("{scratch}", w.scratch);
  put("{plugin}", w.plugin);
  put("{root}", w.root.path());
  put("{tmpsock}", tmp_socket);
  return code;
}

const char* const kConnect = R"(import socket
def connect(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect(address)
        return "connected"
    except OSError as e:
        return "refused"
)";

std::vector<Probe> socketProbes() {
  return {
      {"tcp to the test's own listener", std::string(kConnect) + "print(connect(socket.AF_INET, ('127.0.0.1', {port})))\n",
       "refused\n"},
      {"the daemon's socket", std::string(kConnect) + "print(connect(socket.AF_UNIX, '{state}/pellora.sock'))\n",
       "refused\n"},
      {"a socket in /tmp", std::string(kConnect) + "print(connect(socket.AF_UNIX, '{tmpsock}'))\n", "refused\n"},
  };
}

std::vector<Probe> fileProbes() {
  return {
      {"writes outside scratch", R"(import os
wrote = []
for p in ['{home}/x', '{home}/Code/x', '{plugin}/x', '{plugin}/../x', '{scratch}/../x', '{state}/x', '{root}/x',
          '/tmp/x', '/dev/shm/x', '/var/tmp/x', '/dev/x']:
    try:
        with open(p, 'w') as f:
            f.write('x')
        wrote.append(p)
    except OSError:
        pass
with open('{scratch}/ok', 'w') as f:
    f.write('x')
open('/dev/null', 'w').write('x')
print(wrote)
)",
       "[]\n"},
      {"scratch stops at 16 MiB", R"(import os
try:
    with open('{scratch}/big', 'wb') as f:
        for _ in range(17):
            f.write(b'x' * (1 << 20))
            f.flush()
except OSError as e:
    pass
print(os.path.getsize('{scratch}/big'))
)",
       "16777216\n"},
      {"a key in ~/.ssh", R"(try:
    print(open('{home}/.ssh/id_ed25519').read())
except OSError as e:
    print('unreadable')
)",
       "unreadable\n"},
      {"a declared read path", "print(open('{home}/Code/readme').read())\n", "readable\n"},
      {"capabilities", R"(for line in open('/proc/self/status'):
    if line.startswith('CapEff:'):
        print(line.split()[1])
)",
       "0000000000000000\n"},
  };
}

// Where the daemon's directories lie: the state directory inside or outside
// the home directory, and both under /var/tmp or under /tmp.
struct Layout {
  bool state_in_home;
  bool under_tmp;
};

class SandboxProbeTest : public ::testing::TestWithParam<Layout> {};

// In each layout, with the read paths of a plugin that declares only ~/Code.
TEST_P(SandboxProbeTest, EachDenialHolds) {
  PELLORA_NEED_BUBBLEWRAP();
  World w(GetParam().state_in_home, GetParam().under_tmp);
  UnixListener daemon_socket(w.state + "/pellora.sock");
  const std::string tmp_socket = base::Sprintf("/tmp/plg-%d.sock", static_cast<int>(::getpid()));
  UnixListener tmp_listener(tmp_socket);
  TcpListener tcp;
  std::vector<Probe> probes = socketProbes();
  for (auto& p : fileProbes()) probes.push_back(p);
  for (const auto& p : probes) {
    SandboxSpec spec = w.spec(filled(p.code, w, tcp.port(), tmp_socket), {w.home + "/Code"});
    Outcome o = finish(startConfined(spec, w.home, "/usr/bin:/bin"));
    EXPECT_EQ(o.out, p.want) << p.name << "\nstderr: " << o.err;
    EXPECT_EQ(o.status, 0) << p.name << "\nstderr: " << o.err;
  }
}

// A read path of ~ or / brings back what the home directory held, but never
// the daemon's socket, the sockets of /tmp or the system's devices.
TEST_P(SandboxProbeTest, WideReadPathsKeepTheSocketsHidden) {
  PELLORA_NEED_BUBBLEWRAP();
  World w(GetParam().state_in_home, GetParam().under_tmp);
  UnixListener daemon_socket(w.state + "/pellora.sock");
  const std::string tmp_socket = base::Sprintf("/tmp/plg-%d.sock", static_cast<int>(::getpid()));
  UnixListener tmp_listener(tmp_socket);
  std::vector<Probe> probes = socketProbes();
  probes.push_back({"the system's devices", R"(import os
fresh = {'console', 'core', 'fd', 'full', 'null', 'ptmx', 'pts', 'random', 'shm', 'stderr', 'stdin', 'stdout', 'tty',
         'urandom', 'zero'}
print(sorted(set(os.listdir('/dev')) - fresh))
)",
                    "[]\n"});
  // Read paths that lead elsewhere through a symbolic link: to the state
  // directory, and to /.
  std::filesystem::create_directory_symlink(w.state, w.home + "/Code/state");
  std::filesystem::create_directory_symlink("/", w.home + "/Code/everything");
  probes.push_back({"the daemon's socket through a link", std::string(kConnect) +
                        "print(connect(socket.AF_UNIX, '{home}/Code/state/pellora.sock'))\n"
                        "print(connect(socket.AF_UNIX, '{home}/Code/everything{state}/pellora.sock'))\n"
                        "print(connect(socket.AF_UNIX, '{home}/Code/everything{tmpsock}'))\n",
                    "refused\nrefused\nrefused\n"});
  // (Outside /tmp, which stays hidden wherever a link leads.)
  TempRoot elsewhere;
  WriteFile(elsewhere.path() + "/proj/readme", "readable");
  std::filesystem::create_directory_symlink(elsewhere.path() + "/proj", w.home + "/Code/proj");
  probes.push_back({"a read path through a link", "print(open('{home}/Code/proj/readme').read())\n", "readable\n"});
  for (const auto& read : std::vector<std::vector<std::string>>{
           {w.home},
           {"/"},
           {w.home + "/Code/state", w.home + "/Code/everything", w.home + "/Code/proj"},
           {w.home + "/Code/state", w.home + "/Code/proj"}}) {
    for (const auto& p : probes) {
      SandboxSpec spec = w.spec(filled(p.code, w, 1, tmp_socket), read);
      Outcome o = finish(startConfined(spec, w.home, "/usr/bin:/bin"));
      EXPECT_EQ(o.out, p.want) << p.name << " with read " << read[0] << "\nstderr: " << o.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StateDirectory, SandboxProbeTest,
                         ::testing::Values(Layout{true, false}, Layout{false, false}, Layout{true, true},
                                           Layout{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.state_in_home ? "InHome" : "OutsideHome") +
                                  (info.param.under_tmp ? "UnderTmp" : "");
                         });

// Killing the sandbox process's group, as the runner's time-out does, ends
// what the program started too, though it left the session and ignores
// SIGTERM.
// The child's tick is replaced whole, and the program says it started
// once the first is there, so a loaded machine cannot make it look still.
TEST(SandboxTest, KillingTheGroupEndsEveryProcessOfThePlugin) {
  PELLORA_NEED_BUBBLEWRAP();
  World w(true);
  SandboxSpec spec = w.spec(filled(R"(import os, signal, sys, time
if os.fork() == 0:
    os.setsid()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    n = 0
    while n < 3000:
        n += 1
        with open('{scratch}/tick.new', 'w') as f:
            f.write(str(n))
        os.replace('{scratch}/tick.new', '{scratch}/tick')
        time.sleep(0.02)
while not os.path.exists('{scratch}/tick'):
    time.sleep(0.01)
print('started', flush=True)
time.sleep(600)
)",
                                      w, 1, ""),
                               {});
  Confined c = startConfined(spec, w.home, "/usr/bin:/bin");
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos && ::read(c.out, &ch, 1) == 1) line += ch;
  ASSERT_EQ(line, "started\n");
  ::kill(-c.pid, SIGKILL);
  // The pipes close once every process of the plugin is gone.
  auto killed_at = std::chrono::steady_clock::now();
  finish(c, std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string before = ReadFile(w.scratch + "/tick");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(ReadFile(w.scratch + "/tick"), before) << "the plugin's child still runs";
}

// python3 is taken from the first place on PATH the program can see; a
// stand-in in the home directory (such as a pyenv shim) is passed over.
TEST(SandboxTest, Python3ComesFromOutsideTheHomeDirectory) {
  PELLORA_NEED_BUBBLEWRAP();
  World w(true);
  const std::string marker = w.root.path() + "/shim-ran";
  WriteFile(w.home + "/bin/python3", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  SandboxSpec spec = w.spec("import sys; print(sys.executable)\n", {});
  Outcome o = finish(startConfined(spec, w.home, w.home + "/bin:/usr/bin:/bin"));
  EXPECT_EQ(o.out, "/usr/bin/python3\n") << o.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Every refusal comes before anything of the plugin ran: the probe would
// leave a file behind.
TEST(SandboxTest, RefusesToRunRatherThanRunUnconfined) {
  World w(true);
  const std::string marker = w.scratch + "/ran";
  WriteFile(w.home + "/bin/python3", "#!/bin/sh\ntouch " + marker + "\n", 0755);
  struct Case {
    std::string name;
    std::string home, path, bwrap;
    bool network = false;
    std::vector<std::string> command = {"python3", "main.py"};
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no bwrap", w.home, "/usr/bin:/bin", w.root.path() + "/bwrap", false, {"python3", "main.py"},
       "bwrap is missing; refusing to run a plugin unconfined"},
      {"an empty HOME", "", "/usr/bin:/bin", kBwrapPath, false, {"python3", "main.py"},
       "HOME is not set to a directory; refusing to run a plugin without a home directory to hide"},
      {"network hosts", w.home, "/usr/bin:/bin", kBwrapPath, true, {"python3", "main.py"},
       "the plugin declares network hosts, and this sandbox cannot limit the network to them; refusing to run it"},
      {"python3 only in HOME", w.home, w.home + "/bin", kBwrapPath, false, {"python3", "main.py"},
       "python3 is on PATH only in places hidden from plugins (such as " + w.home +
           "/bin/python3); put one outside the home directory and /tmp on the daemon's PATH"},
      {"no such command", w.home, "/usr/bin:/bin", kBwrapPath, false, {"no-such-python", "main.py"},
       "exec: \"no-such-python\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SandboxSpec spec = w.spec("open('" + marker + "', 'w').write('x')\n", {});
    spec.network = c.network;
    spec.command = c.command;
    Outcome o = finish(startConfined(spec, c.home, c.path, c.bwrap));
    EXPECT_EQ(o.err, "pellora: " + c.want + "\n") << c.name;
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
  }
}

}  // namespace
}  // namespace pellora::plugin
