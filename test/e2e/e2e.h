// A running `pellora daemon` for end-to-end tests: its own temporary home
// and state directory, its log to read, and a stop by SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pace_testing.h"
#include "base/process.h"
#include "base/context.h"
#include "net/client.h"

namespace pellora::e2e {

// Things that must happen get this long even on a loaded machine: a daemon
// whose every pane reading starts a fake zellij needs tens of seconds there
// for what takes a few on a quiet one.
inline constexpr auto kPatience = std::chrono::seconds(45) * base::kSanitizerPace;

// The pellora executable under test: the one built beside this harness, or
// the one PELLORA_E2E_PROGRAM names (this harness run against another
// build's executable).
inline const char* ProgramUnderTest() {
  static const std::string program = [] {
    const char* named = std::getenv("PELLORA_E2E_PROGRAM");
    return std::string(named && *named ? named : PELLORA_BUILT_BINARY);
  }();
  return program.c_str();
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/pellora-e2e-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    root_ = dir ? dir : "/tmp";
    std::filesystem::create_directories(State());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Home() const { return root_ + "/home"; }
  std::string State() const { return root_ + "/state"; }
  std::string Socket() const { return State() + "/pellora.sock"; }
  std::string Log() const { return State() + "/pellora.log"; }
  void WriteConfig(const std::string& json) const { std::ofstream(State() + "/config.json") << json; }

 private:
  std::string root_;
};

// How often `what` occurs in `text`, overlapping occurrences counted.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file at `path` holds `text`, for what is written after
// the log line a test has seen; whether it came within kPatience.
inline bool WaitForFileWith(const std::string& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (ReadAll(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One daemon process in a home.
class Daemon {
 public:
  explicit Daemon(const TempHome& home) : home_(home) {}
  ~Daemon() {
    if (child_) child_->Kill();
  }

  // Starts `pellora daemon`; its standard error goes to stderr-<n>.txt.
  // The fakes of outside programs come first on its PATH; `env` adds
  // variables ("KEY=value").
  void Start(const std::vector<std::string>& env = {}) {
    CheckOwnAddress();
    base::StartOptions options;
    options.args = launcher;
    options.args.insert(options.args.end(), {executable, "daemon"});
    options.env = std::vector<std::string>{"HOME=" + home_.Home(), "PELLORA_HOME=" + home_.State(),
                                           std::string("PATH=") + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
    options.env->insert(options.env->end(), env.begin(), env.end());
    static int starts = 0;
    stderrPath_ = home_.State() + "/../stderr-" + std::to_string(++starts) + ".txt";
    FILE* err = std::fopen(stderrPath_.c_str(), "w");
    options.stderr_fd = fileno(err);
    auto child = base::Start(options);
    std::fclose(err);
    ASSERT_TRUE(child) << child.error().Message();
    child_.emplace(std::move(*child));
  }

  // A daemon under test never takes the default address 127.0.0.1:8791,
  // which a developer's own daemon may hold (and would then fail the test,
  // or be kept from starting): its configuration names a listen_addr
  // ("127.0.0.1:0" for a port of its own, "" for none), or it is a
  // satellite, which listens on no port, or it starts through a launcher
  // that gives it a network of its own. A configuration that does not
  // parse is for a test of that failure.
  void CheckOwnAddress() const {
    std::string path = home_.State() + "/config.json";
    auto cfg = nlohmann::json::parse(ReadAll(path), nullptr, false);
    bool defaults = !std::filesystem::exists(path) || cfg.is_null() ||
                    (cfg.is_object() && !cfg.contains("listen_addr") && !cfg.contains("hub"));
    if (defaults && launcher.empty())
      ADD_FAILURE() << "this daemon would listen on the default address 127.0.0.1:8791: give its config a "
                       "\"listen_addr\" (\"127.0.0.1:0\", or \"\" for none), or run it in a network of its own";
  }

  // Waits until the log holds `text`; fails the test after kPatience.
  bool WaitForLog(const std::string& text) const {
    if (WaitForFileWith(home_.Log(), text)) return true;
    ADD_FAILURE() << "the log never showed: " << text << "\nlog:\n" << ReadAll(home_.Log());
    return false;
  }
  void WaitListening() const { WaitForLog("listening on " + home_.Socket()); }

  // The first match of `pattern`'s group 1 in the log, once it shows.
  std::string LogMatch(const std::string& pattern) const {
    auto until = std::chrono::steady_clock::now() + kPatience;
    std::regex re(pattern);
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      std::string log = ReadAll(home_.Log());
      if (std::regex_search(log, m, re)) return m[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the log never matched: " << pattern;
    return "";
  }

  // The port of the app listener, from its "clients may connect" line.
  std::string AppAddress() const { return LogMatch(R"(clients may connect at ws://([0-9.:]+)/ws)"); }

  // SIGTERM, then the exit status. The standard error of a daemon that did
  // not exit cleanly is printed, its end at least: a sanitizer reports there.
  base::ExitStatus Stop() {
    ::kill(child_->Pid(), SIGTERM);
    auto st = child_->Wait();
    base::ExitStatus status = st ? *st : base::ExitStatus{};
    if (!status.Success()) {
      std::string err = Stderr();
      constexpr std::size_t kShown = 16 << 10;
      if (err.size() > kShown) err = "...\n" + err.substr(err.size() - kShown);
      std::cerr << "the daemon stopped with " << status.String() << "; its standard error:\n" << err << "\n";
    }
    return status;
  }
  base::ExitStatus Wait() {
    auto st = child_->Wait();
    return st ? *st : base::ExitStatus{};
  }
  std::string Stderr() const { return ReadAll(stderrPath_); }
  pid_t Pid() const { return child_->Pid(); }

  // A program the daemon is started through, with its arguments
  // ("prlimit", "--nofile=64"); none by default.
  std::vector<std::string> launcher;
  // The pellora executable to start.
  std::string executable = ProgramUnderTest();

  // A client of the local API on the daemon's socket.
  net::Client Local() const { return net::Client::Unix(home_.Socket(), std::chrono::seconds(10)); }

 private:
  const TempHome& home_;
  std::optional<base::Child> child_;
  std::string stderrPath_;
};

// A raw stream connection to either listener, for bytes no client sends.
class Raw {
 public:
  static Raw Unix(const std::string& path) {
    Raw r(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (::connect(r.fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) r.Close();
    return r;
  }
  static Raw TCP(const std::string& addr) {
    Raw r(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto colon = addr.rfind(':');
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sin.sin_addr);
    if (::connect(r.fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) r.Close();
    return r;
  }
  Raw(Raw&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Raw() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Open() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything up to the end of the response's header ("" when the peer
  // closed or went silent first).
  std::string ReadHead() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head.find("\r\n\r\n") == std::string::npos ? "" : head;
  }
  bool ReadN(std::string& out, std::size_t n) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // The WebSocket handshake of an app at /ws; whether it got 101.
  bool Upgrade(const std::string& host) {
    return Send("GET /ws HTTP/1.1\r\nHost: " + host +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
           ReadHead().starts_with("HTTP/1.1 101");
  }
  // One server frame: its opcode and payload; opcode -1 when none came.
  std::pair<int, std::string> ReadFrame() {
    std::string h;
    if (!ReadN(h, 2)) return {-1, ""};
    std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (len >= 126) {
      std::string ext;
      if (!ReadN(ext, len == 126 ? 2 : 8)) return {-1, ""};
      len = 0;
      for (unsigned char b : ext) len = (len << 8) | b;
    }
    std::string payload;
    if (!ReadN(payload, len)) return {-1, ""};
    return {static_cast<unsigned char>(h[0]) & 0x0f, payload};
  }
  // Frames until a close frame; its status code, or -1 when none came.
  int CloseCode() {
    for (;;) {
      auto [op, payload] = ReadFrame();
      if (op < 0) return -1;
      if (op == 8) {
        if (payload.size() < 2) return 1005;
        return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      }
    }
  }
  // A masked text frame header announcing `length` bytes, none of which
  // follow.
  bool SendHeaderOnly(std::uint64_t length) {
    std::string h{static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
    h.append(4, '\0');  // the mask key
    return Send(h);
  }
  // A masked client frame (mask key zero, so the payload goes as it is).
  bool SendFrame(int opcode, std::string_view payload) {
    std::string h(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      h += static_cast<char>(0x80 | payload.size());
    } else {
      h += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    h.append(4, '\0');
    return Send(h) && Send(payload);
  }

 private:
  explicit Raw(int fd) : fd_(fd) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_ = -1;
};

inline base::Context Ctx() { return base::Context::Background().WithTimeout(kPatience); }

inline net::Response Get(const Daemon &d, const std::string &method, const std::string &path) {
  net::Request req;
  req.method = method;
  req.url = path;
  auto resp = d.Local().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

// A POST to the daemon's local API.
inline net::Response Post(const Daemon& d, const std::string& path, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = path;
  req.body = body;
  auto resp = d.Local().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

// A request to the app listener over TCP.
inline net::Response App(const std::string& addr, const std::string& method, const std::string& path,
                  const std::string& origin = "") {
  net::Request req;
  req.method = method;
  req.url = "http://" + addr + path;
  if (!origin.empty()) req.header.Set("Origin", origin);
  auto resp = net::Client().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

// A POST to the app listener over TCP, with extra headers when given.
inline net::Response AppPost(const std::string& addr, const std::string& path, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::Request req;
  req.method = "POST";
  req.url = "http://" + addr + path;
  req.body = body;
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  auto resp = net::Client().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

// A stand-in for a running agent: a sleeping process named after it
// ("claude" unless named otherwise), run from the folder `bin`.
class FakeAgent {
 public:
  explicit FakeAgent(const TempHome& home) : FakeAgent(home.State() + "/../bin", "claude") {}
  FakeAgent(const std::string& bin, const std::string& name) {
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file("/bin/sleep", bin + "/" + name, std::filesystem::copy_options::overwrite_existing);
    base::StartOptions options;
    options.args = {bin + "/" + name, "600"};
    auto child = base::Start(options);
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_.emplace(std::move(*child));
  }
  ~FakeAgent() {
    if (child_) child_->Kill();
  }
  int Pid() const { return child_ ? child_->Pid() : 0; }

 private:
  std::optional<base::Child> child_;
};

// A daemon in a home of its own, started with a config.json.
class DaemonTest : public testing::Test {
 protected:
  // Starts the daemon and returns the app listener's address, if any.
  std::string StartWith(const std::string& config, const std::vector<std::string>& env = {}) {
    home.WriteConfig(config);
    d.Start(env);
    d.WaitListening();
    return config.find(R"("listen_addr": "")") == std::string::npos ? d.AppAddress() : "";
  }
  TempHome home;
  Daemon d{home};
};

}  // namespace pellora::e2e
