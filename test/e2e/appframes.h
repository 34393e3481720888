// What a paired app is sent, read in end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {

// The next JSON message of `type` on the app's socket, skipping others and
// audio frames; null, failing the test, when none comes in 200 messages.
inline json::Value NextOfType(net::WebSocket& ws, const std::string& type) {
  for (int i = 0; i < 200; ++i) {
    auto m = ws.Read(Ctx());
    if (!m) {
      ADD_FAILURE() << "no " << type << ": " << m.error().Message();
      return json::Value();
    }
    if (m->kind == net::MessageKind::kBinary) continue;
    auto v = json::Parse(m->data);
    if (v && v->is_object() && (*v)["type"] == type) return *v;
  }
  ADD_FAILURE() << "no " << type << " in 200 messages";
  return json::Value();
}

}  // namespace pellora::e2e
