// A running `pellora daemon` for end-to-end tests: its own temporary home
// and state directory, its log to read, and a stop by SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/context.h"
#include "net/client.h"

namespace pellora::e2e {

// Things that must happen get this long even on a loaded machine.
inline constexpr auto kPatience = std::chrono::seconds(20);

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

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
    base::StartOptions options;
    options.args = {PELLORA_BINARY, "daemon"};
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

  // Waits until the log holds `text`; fails the test after kPatience.
  bool WaitForLog(const std::string& text) const {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (ReadAll(home_.Log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

  // SIGTERM, then the exit status.
  base::ExitStatus Stop() {
    ::kill(child_->Pid(), SIGTERM);
    auto st = child_->Wait();
    return st ? *st : base::ExitStatus{};
  }
  base::ExitStatus Wait() {
    auto st = child_->Wait();
    return st ? *st : base::ExitStatus{};
  }
  std::string Stderr() const { return ReadAll(stderrPath_); }

  // A client of the local API on the daemon's socket.
  net::Client Local() const { return net::Client::Unix(home_.Socket(), std::chrono::seconds(10)); }

 private:
  const TempHome& home_;
  std::optional<base::Child> child_;
  std::string stderrPath_;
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

// A request to the app listener over TCP.
inline net::Response Post(const Daemon& d, const std::string& path, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = path;
  req.body = body;
  auto resp = d.Local().Do(Ctx(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::Response{};
}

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
