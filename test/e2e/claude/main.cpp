// The Claude Code tests run in a network namespace of their own, with only
// a loopback: the CLI, the daemon and the API stub meet on 127.0.0.1 there,
// and whatever else the CLI tries to reach is unreachable. The binary
// starts itself again under `unshare -n` (`unshare -rn`, with a user
// namespace, when not root); where that cannot be done it runs as it is and
// the tests skip, saying why.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"

namespace {

constexpr const char* kInside = "PELLORA_NETNS_INSIDE";
constexpr const char* kSkip = "PELLORA_NETNS_SKIP";

// A fresh network namespace has its loopback down.
std::string loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failed;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failed = std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = std::strerror(errno);
  }
  ::close(fd);
  return failed;
}

// Starts this binary again inside a new network namespace; returns only
// when that cannot be done, with the reason.
std::string reexecIsolated(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "cannot find this test binary to start it in a network namespace";
  self[n] = '\0';
  const char* flag = ::geteuid() == 0 ? "-n" : "-rn";
  pellora::base::RunOptions probe;
  probe.args = {"unshare", flag, "true"};
  probe.timeout = std::chrono::seconds(20);
  auto tried = pellora::base::Run(probe);
  if (!tried) return "unshare is not installed (util-linux), so the CLI cannot be kept off the network";
  if (!tried->exit.Success()) {
    return std::string("unshare ") + flag + " failed here (" + tried->exit.String() + ": " + tried->stderr_text +
           "), so the CLI cannot be kept off the network";
  }
  ::setenv(kInside, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>(flag), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  ::unsetenv(kInside);
  return std::string("starting unshare: ") + std::strerror(errno);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInside) == nullptr) {
    ::setenv(kSkip, reexecIsolated(argc, argv).c_str(), 1);
  } else if (std::string failed = loopbackUp(); !failed.empty()) {
    ::setenv(kSkip, ("bringing up the namespace's loopback: " + failed).c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
