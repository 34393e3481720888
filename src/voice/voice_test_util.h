// Test helpers of the speech engines: fake outside programs on $PATH, and a
// stub HTTP server on 127.0.0.1 that records what it was sent. A FakePrograms
// changes the process's environment, so tests that use one must not run
// beside other tests; the stub server is thread-safe.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "net/router.h"
#include "net/server.h"
#include "net/server_test_util.h"
#include "voice/engine.h"

namespace pellora::voice::testutil {

using net::nettest::TempDir;

// The bytes of a text, as audio data.
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The background context, for calls that are never cancelled.
inline const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of fake programs with the given names (links to
// test/fakes/pellora-fake-program), made the whole $PATH. Each run of a fake
// is recorded; Set() passes the fakes their other settings (FAKE_EXIT, ...).
class FakePrograms {
 public:
  explicit FakePrograms(const std::vector<std::string>& names) : path_("PATH", dir_.Path()) {
    const std::string fake = std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program";
    for (const auto& name : names) {
      EXPECT_EQ(::symlink(fake.c_str(), dir_.File(name).c_str()), 0) << name;
    }
    Set("FAKE_RECORD", dir_.File("record"));
  }
  // Undoes the settings last first, so each variable gets its old value.
  ~FakePrograms() {
    while (!settings_.empty()) settings_.pop_back();
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void Set(const std::string& name, const std::string& value) {
    settings_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Writes `text` to a file of the directory and has the fakes print it.
  void Output(const std::string& text) {
    EXPECT_TRUE(base::WriteFile(dir_.File("output"), text, 0600));
    Set("FAKE_OUTPUT", dir_.File("output"));
  }

  // Every run so far: the program's name, then its arguments.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    auto text = base::ReadFile(dir_.File("record"));
    if (!text) return runs;
    std::vector<std::string> run;
    for (const auto& line : base::Split(*text, "\n")) {
      if (line == "--end--") {
        runs.push_back(run);
        run.clear();
      } else {
        run.push_back(line);
      }
    }
    return runs;
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
  std::vector<std::unique_ptr<ScopedEnv>> settings_;
};

using StubRequest = net::nettest::StubRequest;
using StubAnswer = net::nettest::StubAnswer;
using StubServer = net::nettest::HTTPStub;

// An IPv4 address of this machine that is not a loopback one, for a server
// that is reached the way a host on the network would be; nullopt when the
// machine has none.
inline std::optional<std::string> outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace pellora::voice::testutil
