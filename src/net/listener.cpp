// Listening sockets, opened close-on-exec and non-blocking, with Go's error
// texts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "net/http_internal.h"
#include "net/server.h"

namespace pellora::net {
namespace {

// Gives texts such as "listen unix /tmp/a.sock: bind: " followed by the errno's own text, and
// wraps the error of the same errno, so the cause stays attached as more than text.
base::Error OpError(const std::string& prefix, const char* syscall, int err) {
  return base::Error::Wrapping(fmt::format("{}: {}: {}", prefix, syscall, base::ErrnoText(err)),
                               base::ErrnoError(err));
}

// The address of the unix socket at `path`; false when the path is empty or
// too long for one.
bool unixAddress(const std::string& path, sockaddr_un& sun) {
  // Clearing the whole structure also supplies the NUL that ends the path, since the copy below
  // brings none.
  sun = sockaddr_un{};
  sun.sun_family = AF_UNIX;
  // An equal size is refused too, to keep one byte for that NUL: with Linux's 108-byte sun_path
  // the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// The last colon separates host and port, and brackets around an IPv6 host are removed: "[::1]:80"
// gives "::1" and "80", ":80" gives "" and "80". Either part may be empty, and the port is not
// checked here; ListenTCP does that itself.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::Fail(fmt::format("address {}: {}", hostport, why), base::ErrorKind::kInvalid);
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Besides giving its own error, this makes sure that hostport[end + 1] on the next line
    // exists.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The colon right after "]" must be the last one. In "[::1]:80:90", end + 1 is 5 but the last
    // colon is at 8, so there are too many; in "[::1]80" the character at 5 is "8", so the port is
    // missing.
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 address needs brackets: in "::1:80" nothing tells where the address ends and the
    // port begins.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

// Understands numeric addresses only and looks nothing up, so "localhost" and the empty string
// give false.
bool IsLoopbackOrUnspecifiedIP(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::uint32_t a = ntohl(v4.s_addr);
    return a == 0 || (a >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    const std::uint8_t* b = v6.s6_addr + 12;
    return b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
  }
  return false;
}

namespace {

// Opens a socket for `addr` and waits for its connection until `deadline`
// or until `ctx` ends, polling in short slices so that an ended context is
// noticed soon; the socket is closed again. 0 when it connected, else the
// errno of the failure (ETIMEDOUT when the time ran out).
int connectOnce(const sockaddr* addr, socklen_t len, base::SteadyTime deadline, const base::Context& ctx) {
  // Non-blocking, so connect returns at once and the waiting is left to the loop below, which
  // watches the deadline and the context.
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int err = ::connect(fd, addr, len) == 0 ? 0 : errno;
  while (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyNow());
    // Checked before each wait. The time left is cut to whole milliseconds, so less than one
    // counts as none, and an ended context is reported as ETIMEDOUT as well.
    if (left.count() <= 0 || ctx.Done()) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    // A slice lasts 50 ms at most. With 120 ms left and no event, the waits are about 50, 50 and
    // 20 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    // An interrupted poll leaves err as it was, so the loop goes round again with the time left
    // worked out anew.
    if (n < 0 && errno != EINTR) {
      err = errno;
      break;
    }
    if (n > 0) {
      // An event on the socket only says that the attempt is over, not how it went. SO_ERROR holds
      // the outcome and is written straight into err: 0 for a connection, else the errno of the
      // failure, such as ECONNREFUSED.
      socklen_t size = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

// Succeeds when something listens at `path`; nothing is sent. A socket file left behind by a
// process that has ended fails with ECONNREFUSED. Only the timeout ends the wait, since the
// background context is passed.
base::Status ProbeUnix(const std::string& path, base::Duration timeout) {
  const std::string prefix = "dial unix " + path;
  sockaddr_un sun;
  if (!unixAddress(path, sun)) return base::Fail(OpError(prefix, "connect", EINVAL));
  int err = connectOnce(reinterpret_cast<sockaddr*>(&sun), sizeof sun, base::SteadyNow() + timeout,
                        base::Context::Background());
  if (err != 0) return base::Fail(OpError(prefix, "connect", err));
  return {};
}

// Tries the addresses of `host` in turn until one connects. All of them share one deadline, so an
// address that does not answer uses up the time of those after it, while a refused one passes on
// to the next quickly.
bool ProbeTCP(const base::Context& ctx, const std::string& host, const std::string& port, base::Duration limit) {
  const base::SteadyTime deadline = base::SteadyNow() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The lookup blocks and is not cut short by `limit` or `ctx`, but the time it takes counts,
  // because the deadline was set before it.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a != nullptr && !connected && !ctx.Done(); a = a->ai_next) {
    connected = connectOnce(a->ai_addr, a->ai_addrlen, deadline, ctx) == 0;
  }
  ::freeaddrinfo(found);
  return connected;
}

namespace internal {
// Each family other than AF_INET is read as IPv6, so the caller must pass one of these two. Ports
// are stored in network order, hence ntohs.
std::string FormatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}
}  // namespace internal

Listener::~Listener() { Close(); }

// Leaves `other` with fd_ -1 and no file to remove, so its destructor neither closes the
// descriptor nor unlinks the socket file that now belong to the new object.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      network_(std::move(other.network_)),
      addr_(std::move(other.addr_)),
      unlink_on_close_(std::exchange(other.unlink_on_close_, false)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The old socket is closed first, while addr_ still names the file that Close may have to
    // unlink. The self-check above keeps an object from closing its own socket here.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
    addr_ = std::move(other.addr_);
    unlink_on_close_ = std::exchange(other.unlink_on_close_, false);
  }
  return *this;
}

// Can be called repeatedly: fd_ is -1 after the first call, which makes later ones, including the
// destructor's, return at once. A file is unlinked only if ListenUnix had bound it.
void Listener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (unlink_on_close_) ::unlink(addr_.c_str());
  unlink_on_close_ = false;
}

// Raises the soft limit towards the hard one, leaves the hard one alone, and returns the soft
// limit then in force: 1024 with a hard limit of 4096 gives 4096. When both are equal already,
// nothing is set.
base::Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::Fail(OpError("getrlimit", "RLIMIT_NOFILE", errno));
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (limit.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit: the kernel's own ceiling is the most.
      unsigned long ceiling = 0;
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        if (std::fscanf(f, "%lu", &ceiling) != 1) ceiling = 0;
        std::fclose(f);
      }
      if (ceiling > limit.rlim_cur) raised.rlim_cur = static_cast<rlim_t>(ceiling);
    }
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return base::Fail(OpError("setrlimit", "RLIMIT_NOFILE", errno));
    limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The path must be free: bind fails with EADDRINUSE if a file is there, even one nobody listens
// on. On success the returned Listener owns both the descriptor and the file.
base::Result<Listener> ListenUnix(const std::string& path, bool owner_only) {
  const std::string prefix = "listen unix " + path;
  sockaddr_un sun;
  if (!unixAddress(path, sun)) return base::Fail(OpError(prefix, "bind", EINVAL));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(OpError(prefix, "socket", errno));
  // The Listener takes the descriptor at once, so that its destructor closes it on each early
  // return below.
  Listener l;
  l.fd_ = fd;
  l.network_ = "unix";
  l.addr_ = path;
  // With owner_only the socket file is made with mode 0600 from the start,
  // so nobody else can connect in the moment between bind and a chmod.
  mode_t old_mask = owner_only ? ::umask(0177) : 0;
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  // Kept aside before the mask is restored, so the error reported is bind's own. The mask belongs
  // to the whole process and is put back before the failure is returned.
  int bind_errno = errno;
  if (owner_only) ::umask(old_mask);
  if (bound != 0) return base::Fail(OpError(prefix, "bind", bind_errno));
  // Set only after bind has made the file; a failed bind must not remove a file that belongs to
  // another. If listen fails after this, the destructor unlinks the file again.
  l.unlink_on_close_ = true;
  if (::listen(fd, SOMAXCONN) != 0) return base::Fail(OpError(prefix, "listen", errno));
  return l;
}

// Turns the text into a socket address first, then opens, binds and listens. A name is resolved
// only if it is neither empty nor a numeric address.
base::Result<Listener> ListenTCP(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return base::Fail(base::Error::Wrapping("listen tcp: " + split.error().Message(), split.error()));
  auto& [host, port_text] = *split;

  // An empty port is 0, as in Go; names of services are not looked up.
  unsigned long port = 0;
  // With this test first, from_chars sees digits only: "http" and "-1" fail here as unknown ports,
  // while "70000" gets through and fails the range check below.
  if (port_text.find_first_not_of("0123456789") != std::string::npos) {
    return base::Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port_text), base::ErrorKind::kNotFound);
  }
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || port > 65535) {
      return base::Fail(fmt::format("listen tcp: address {}: invalid port", port_text), base::ErrorKind::kInvalid);
    }
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = host.empty();
  auto set_v4 = [&](const in_addr& a) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr = a;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  };
  auto set_v6 = [&](const in6_addr& a) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = a;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  };
  in_addr a4{};
  in6_addr a6{};
  if (wildcard) {
    set_v6(in6addr_any);
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    set_v4(a4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    set_v6(a6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // No service is passed, as the port is already parsed; the setters put it into the address.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || res == nullptr) ? "no such host" : gai_strerror(rc);
      return base::Fail(fmt::format("listen tcp: lookup {}: {}", host, why), base::ErrorKind::kNotFound);
    }
    // Go listens on the first IPv4 address of a name when there is one.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    if (pick->ai_family == AF_INET) {
      set_v4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
    } else {
      set_v6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    }
    ::freeaddrinfo(res);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && wildcard) {
    // No IPv6 here: all IPv4 addresses instead.
    set_v4(in_addr{htonl(INADDR_ANY)});
    // set_v4 has rewritten ss and len as well, so the IPv6 option below is skipped and bind gets
    // an IPv4 address.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  std::string shown = wildcard ? fmt::format(":{}", port) : internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
  const std::string prefix = "listen tcp " + shown;
  if (fd < 0) return base::Fail(OpError(prefix, "socket", errno));
  Listener l;
  l.fd_ = fd;
  l.network_ = "tcp";
  // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run are
  // still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6 && wildcard) {
    // Set explicitly because the default comes from a system setting, and before bind because it
    // cannot be changed afterwards.
    int off = 0;  // both IPv6 and IPv4, as Go listens on ":port"
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(OpError(prefix, "bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return base::Fail(OpError(prefix, "listen", errno));
  // Asks the kernel for the address really bound: with port 0 it picks a free port, and addr_ must
  // show that one, not the 0 asked for.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return base::Fail(OpError(prefix, "getsockname", errno));
  }
  l.addr_ = internal::FormatSockaddr(reinterpret_cast<sockaddr*>(&bound));
  return l;
}

}  // namespace pellora::net
