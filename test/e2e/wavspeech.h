// A local speech server for end-to-end tests: it answers every request with
// a silent WAV clip of the given length (half a second by default), or
// fails every request while `failing` is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "net/router.h"
#include "net/server.h"

namespace pellora::e2e {

class WavSpeech {
 public:
  explicit WavSpeech(double seconds = 0.5) : seconds_(seconds) {
    auto router = std::make_shared<net::Router>();
    (void)router->Handle("POST /tts", [this](net::ResponseWriter& w, net::ServerRequest&) {
      if (failing) {
        w.WriteHeader(500);
        w.Write("engine down");
        return;
      }
      w.Headers().Set("Content-Type", "audio/wav");
      w.Write(Wav(seconds_));
    });
    (void)router->Handle("GET /voices", [](net::ResponseWriter& w, net::ServerRequest&) {
      net::WriteJSON(w, R"(["alba","bryn","cato"])");
    });
    auto listener = net::ListenTCP("127.0.0.1:0");
    addr = listener->Addr();
    server = std::make_unique<net::Server>(std::move(*listener), router);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~WavSpeech() {
    server->Close();
    thread.join();
  }
  // 16 kHz mono 16-bit silence of that length.
  static std::string Wav(double seconds = 0.5) {
    const std::uint32_t rate = 16000, bytes = static_cast<std::uint32_t>(rate * 2 * seconds);
    std::string w = "RIFF";
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    w += "data";
    u32(bytes);
    w.append(bytes, '\0');
    return w;
  }
  std::string addr;
  std::atomic<bool> failing{false};

 private:
  double seconds_;
  std::unique_ptr<net::Server> server;
  std::thread thread;
};

}  // namespace pellora::e2e
