// How long a finished turn takes to reach an attending app: from POST
// /hook/stop to the line's `speaking` frame, with a fake model that answers
// at once and a local speech server stub that answers at once, against the
// bare round trip of GET /health on the same socket.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/bench.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a tenth of a second of silence in memory: 3200 zero bytes are 1600 samples of 16 bits,
// mono, at 16000 Hz. The header says the same, its byte rate being 16000 * 2 = 32000.
std::string wav() {
  std::string w = "RIFF";
  // Low byte first, as WAV wants it whatever the host's byte order: 3236 becomes A4 0C 00 00.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
  // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk and 8 of the data
  // header make 36, then the samples.
  u32(36 + 3200);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  w += "data";
  u32(3200);
  w.append(3200, '\0');
  return w;
}

// Sorts its own copy. An even count gives the upper middle value, so 50 samples yield the 26th
// smallest; `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  pellora::bench::Daemon d;
  std::string model = d.root + "/model", bin = d.root + "/bin";
  std::string projects = d.root + "/.claude/projects/-bench";
  for (const auto& dir : {model, bin, projects}) std::filesystem::create_directories(dir);
  std::ofstream(model + "/out") << "The bench session finished its turn.\n";
  std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program", bin + "/ffplay");
  std::string transcript = projects + "/b1.jsonl";
  std::ofstream(transcript) << "";

  auto router = std::make_shared<pellora::net::Router>();
  // The handler holds this by reference, so it must outlive the server thread, which is joined at
  // the end of main.
  std::string audio = wav();
  (void)router->Handle("POST /tts", [&audio](pellora::net::ResponseWriter& w, pellora::net::ServerRequest&) {
    w.Headers().Set("Content-Type", "audio/wav");
    w.Write(audio);
  });
  // Port 0 lets the kernel pick a free port. The address is read before the listener is moved into
  // the server, and the daemon's config needs it.
  auto listener = pellora::net::ListenTCP("127.0.0.1:0");
  std::string ttsAddr = listener->Addr();
  pellora::net::Server tts(std::move(*listener), router);
  std::thread ttsThread([&tts] { (void)tts.Serve(); });

  // The log engine makes no sound and sends no `speaking` frame; the local
  // engine with its stub is the quickest engine that does.
  d.Start(R"({"listen_addr": "127.0.0.1:0", "pairing": "off", "local_tts_url": "http://)" + ttsAddr +
              R"(/tts", "ffmpeg_path": "/nonexistent"})",
          {"FAKE_CLAUDE_DIR=" + model, "PATH=" + bin + ":" + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")});
  d.WaitLog("listening on ");
  std::string addr = d.AppAddress();

  // One budget of 120 s for everything below, not for each request.
  auto ctx = pellora::base::Context::Background().WithTimeout(std::chrono::seconds(120));
  auto ws = pellora::net::DialWebSocket(ctx, "ws://" + addr + "/ws?presence=attending");
  // The first message is taken before any timing, which keeps connection setup out of the figures.
  if (!ws || !(*ws)->Read(ctx)) return 1;
  auto local = pellora::net::Client::Unix(d.state + "/pellora.sock", std::chrono::seconds(10));

  std::vector<double> health, turns;
  for (int i = 0; i < 50; ++i) {
    pellora::net::Request get;
    get.url = "/health";
    auto began = Clock::now();
    (void)local.Do(ctx, get);
    health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  const int kTurns = 20;
  for (int i = 0; i < kTurns; ++i) {
    std::string n = std::to_string(i);
    // The temporary stream closes at the end of this statement, so both lines are in the file
    // before the hook is posted and the write is not timed.
    std::ofstream(transcript, std::ios::app)
        << R"({"cwd":"/tmp/bench","sessionId":"b1","type":"user","message":{"role":"user","content":"Turn )" << n
        << R"("},"uuid":"u)" << n << R"(","timestamp":"2026-12-16T10:00:00.000Z"})" << "\n"
        << R"({"cwd":"/tmp/bench","sessionId":"b1","type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Finished turn )"
        << n << R"( and everything passes."}]},"uuid":"a)" << n << R"(","timestamp":"2026-12-16T10:00:01.000Z"})"
        << "\n";
    pellora::net::Request stop;
    stop.method = "POST";
    stop.url = "/hook/stop";
    stop.body = R"({"session_id":"b1","transcript_path":")" + transcript + "\"}";
    // The clock starts before the POST, so a turn's figure includes the hook's own round trip.
    auto began = Clock::now();
    (void)local.Do(ctx, stop);
    // Other frames are skipped; the match is on the frame's type, not on the turn's text.
    for (;;) {
      auto m = (*ws)->Read(ctx);
      if (!m) return 1;
      if (m->kind == pellora::net::MessageKind::kText && m->data.find(R"("type":"speaking")") != std::string::npos) break;
    }
    turns.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  double h = median(health), t = median(turns);
  std::printf("GET /health round trip: median %.2f ms (50 requests)\n", h);
  std::printf("POST /hook/stop to the speaking frame: median %.1f ms (%d turns)\n", t, kTurns);
  std::printf("ratio: %.0f\n", t / h);

  // The daemon goes first, as it is the speech stub's client. Close then ends Serve, and the join
  // must come before the thread object is destroyed.
  d.Stop();
  tts.Close();
  ttsThread.join();
  return 0;
}
