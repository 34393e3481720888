// Fuzz target of the WebSocket frame reader: an upgrade as an app sends it,
// then the bytes as the frames that follow, read message by message under
// the daemon's limit for an app not yet paired (64 KiB). The frames are
// sent once the upgrade is answered; bytes that are whole frames are
// followed by a close frame, as an app ends its link, so the server reads
// them all before it ends the exchange; others end with the client's
// half-close.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fuzz_testing.h"
#include "net/fuzz_net.h"
#include "net/websocket.h"

namespace pellora::net::fuzz_websocket {

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

const fuzznet::Served& served() {
  static fuzznet::Served s([] {
    auto router = std::make_shared<Router>();
    (void)router->Handle("GET /ws", [](ResponseWriter& w, ServerRequest& r) {
      auto ws = AcceptWebSocket(r, w, WebSocketOptions{.read_limit = 64 << 10});
      if (!ws) return;
      for (int i = 0; i < 100000; ++i) {
        auto m = (*ws)->Read(r.ctx);
        if (!m) return;
      }
    });
    return router;
  }());
  return s;
}

std::string frame(unsigned opcode, std::string_view payload, bool fin = true);

// Whether `b` is whole frames end to end: every header with its length and
// mask key, and every payload, all there. What the frames say is the
// reader's to judge.
bool wholeFrames(std::string_view b) {
  auto byte = [&b](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  std::size_t at = 0;
  while (at < b.size()) {
    std::size_t left = b.size() - at;
    if (left < 2) return false;
    std::uint64_t len = byte(at + 1) & 0x7f;
    std::size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((byte(at + 1) & 0x80) ? 4 : 0);
    if (left < head) return false;
    if (len == 126) len = byte(at + 2) << 8 | byte(at + 3);
    if (len == 127) {
      len = 0;
      for (std::size_t i = 0; i < 8; ++i) len = len << 8 | byte(at + 2 + i);
    }
    if (len > left - head) return false;
    at += head + static_cast<std::size_t>(len);
  }
  return true;
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  // The frames follow the upgrade's answer, as an app sends them.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!wholeFrames(bytes)) {
    (void)served().Exchange(bytes, fuzznet::End::kHalfClose, kUpgrade);
    return 0;
  }
  // A half-close would end the server's reading at once, with frames still
  // unread; a close frame comes only after the last of them.
  bytes += frame(8, "\x03\xe8");
  (void)served().Exchange(bytes, fuzznet::End::kServerCloses, kUpgrade);
  return 0;
}

// A client's frame: masked, as every frame from a client must be.
std::string frame(unsigned opcode, std::string_view payload, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

PELLORA_FUZZ_TARGET(
    {.name = "net_websocket",
     .one = fuzzOne,
     .package = "src/net",
     .samples = {frame(1, R"({"type":"presence","state":"foreground"})") + frame(8, "\x03\xe8"),
                 frame(1, "part one ", false) + frame(0, "and two") + frame(9, "ping") + frame(10, "pong"),
                 frame(2, std::string(300, 'b')) + frame(1, std::string(70000, 'x')),
                 frame(1, "\xc3\x28 invalid utf-8") + frame(8, "")},
     .words = {std::string("\x81\x80\x00\x00\x00\x00", 6), std::string("\x88\x82", 2), std::string("\x89\x80", 2),
               std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
     .growers = {fuzzing::grow::Repeat},
     .grow_text = frame(1, R"({"type":"presence","state":"foreground"})")});

}  // namespace pellora::net::fuzz_websocket
