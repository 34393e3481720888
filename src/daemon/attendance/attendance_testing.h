// Test support for the looks at the desk: a multiplexer that lists the
// clients it is given, counts the lists asked for, and does nothing else.
// Not thread-safe to change `clients` while a look runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/attendance/attendance.h"
#include "mux/mux.h"

namespace pellora::daemon::attendancetest {

class listingMux final : public mux::Multiplexer, public clientLister {
 public:
  std::vector<muxClient> clients;

  base::Result<std::vector<muxClient>> Clients(const base::Context&, const std::string& session) const override {
    std::lock_guard lock(mu_);
    ++asked_[session];
    return clients;
  }
  // How many times the clients of `session` were listed.
  int Asked(const std::string& session) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(session);
    return it == asked_.end() ? 0 : it->second;
  }
  base::Result<bool> Ensure(const base::Context&) const override { return true; }
  base::Status Keys(const base::Context&, const std::string&, const std::string&,
                    const std::vector<std::string>&) const override {
    return {};
  }
  std::string Name() const override { return "zellij"; }
  base::Result<mux::Opened> Open(const base::Context&, const mux::OpenRequest&) const override {
    return base::Fail("this multiplexer opens nothing");
  }
  base::Status Save(const base::Context&) const override { return {}; }
  base::Result<std::string> Screen(const base::Context&, const std::string&, const std::string&) const override {
    return std::string();
  }
  std::string Session() const override { return "main"; }
  base::Result<std::vector<mux::Tab>> Tabs(const base::Context&) const override { return std::vector<mux::Tab>{}; }
  base::Status Title(const base::Context&, const std::string&, const std::string&, const std::string&) const override {
    return {};
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int> asked_;
};

}  // namespace pellora::daemon::attendancetest
