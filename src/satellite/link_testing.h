// Test helper: one end of a satellite link driven by a test, as a scripted
// hub or a scripted satellite. One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

#include "base/context.h"
#include "json/record.h"
#include "net/websocket.h"
#include "protocol/link.h"

namespace pellora::satellite::testing {

class LinkPeer {
 public:
  explicit LinkPeer(std::unique_ptr<net::WebSocket> ws) : ws(std::move(ws)) {}
  ~LinkPeer() {
    if (ws) ws->CloseNow();
  }

  // Dials `url` as a satellite would, with the credential `key`.
  static base::Result<std::unique_ptr<LinkPeer>> Dial(const std::string& url, const std::string& key) {
    net::DialOptions options;
    if (!key.empty()) options.header.Set("Authorization", "Bearer " + key);
    options.websocket.read_limit = protocol::kLinkReadLimit;
    auto ws = net::DialWebSocket(base::Context::Background().WithTimeout(base::seconds(10)), url, options);
    if (!ws) return base::Fail(ws.error());
    return std::make_unique<LinkPeer>(std::move(*ws));
  }

  void Send(const protocol::LinkFrame& f) {
    auto text = json::Encode(f);
    ASSERT_TRUE(text);
    auto st = ws->Write(base::Context::Background(), *text, net::MessageKind::kText, base::seconds(10));
    ASSERT_TRUE(st) << st.error().Message();
  }
  void SendRaw(const std::string& text) {
    ASSERT_TRUE(ws->Write(base::Context::Background(), text, net::MessageKind::kText, base::seconds(10)));
  }

  // The next frame; an error (such as the peer's close) when none comes
  // within `limit`.
  base::Result<protocol::LinkFrame> Next(base::Duration limit = base::seconds(20)) {
    auto m = ws->Read(base::Context::Background().WithTimeout(limit));
    if (!m) return base::Fail(m.error());
    return json::Decode<protocol::LinkFrame>(m->data);
  }
  // The next frame of `type`, skipping others.
  base::Result<protocol::LinkFrame> NextOf(const std::string& type, base::Duration limit = base::seconds(20)) {
    for (;;) {
      auto f = Next(limit);
      if (!f || f->type == type) return f;
    }
  }

  std::unique_ptr<net::WebSocket> ws;
};

// The lines a component logs, kept for the test to wait on.
class LogLines {
 public:
  base::LogFunc Func() {
    return base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += base::Contains(l, text) ? 1 : 0;
    return n;
  }
  // Whether a line holding `text` came within 20 s; fails the test if not.
  bool Wait(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never logged: " << text;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline protocol::LinkFrame Frame(std::string type) {
  protocol::LinkFrame f;
  f.type = std::move(type);
  return f;
}

inline std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace pellora::satellite::testing
