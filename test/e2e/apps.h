// The apps' side of end-to-end tests: pairing an app with a daemon.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "e2e/e2e.h"

namespace pellora::e2e {

// Pairs an app named Pad with `d` by a code opened on its local API and
// claimed on its app listener at `addr`; the app's credential ("" when
// pairing failed, which fails the test).
inline std::string PairApp(const Daemon& d, const std::string& addr) {
  auto started = Post(d, "/pair/start", "");
  EXPECT_EQ(started.status_code, 200) << started.body;
  if (started.status_code != 200) return "";
  auto code = nlohmann::json::parse(started.body)["code"].get<std::string>();
  auto claim = AppPost(addr, "/pair", R"({"code":")" + code + R"(","name":"Pad","platform":"ios"})");
  EXPECT_EQ(claim.status_code, 200) << claim.body;
  if (claim.status_code != 200) return "";
  return nlohmann::json::parse(claim.body)["credential"].get<std::string>();
}

}  // namespace pellora::e2e
