// `pellora pair [--end-grace] [--no-wait]`: shows a code, as a QR code and
// as text, to pair a phone or Mac with the daemon, and waits for the claim.
#include "cmd/pair.h"

#include <dlfcn.h>
#include <qrencode.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/json.h"
#include "config/config.h"
#include "protocol/pairing.h"

namespace pellora::cmd {
namespace {

using namespace std::chrono_literals;

// libqrencode, loaded when a code is first drawn, so that no other command
// pays for it at start.
struct QREncoder {
  // Both pointers may be called only while `error` is empty; qrModules checks that first.
  QRcode* (*encode)(const char*, int, QRecLevel, QRencodeMode, int) = nullptr;
  void (*free)(QRcode*) = nullptr;
  std::string error;
};

const QREncoder& encoder() {
  // Runs once per process, and a failure is kept as well, so a missing library is not looked for
  // again. The handle is never closed, which keeps the two function pointers valid until exit.
  static const QREncoder e = [] {
    QREncoder q;
    void* h = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libqrencode.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      q.error = std::string("the QR code library is not installed: ") + (why ? why : "libqrencode");
      return q;
    }
    q.encode = reinterpret_cast<decltype(q.encode)>(::dlsym(h, "QRcode_encodeString"));
    q.free = reinterpret_cast<decltype(q.free)>(::dlsym(h, "QRcode_free"));
    if (!q.encode || !q.free) q.error = "the QR code library lacks QRcode_encodeString";
    return q;
  }();
  return e;
}

// One event of the wait for a claim: a typed line, the end of the typed
// lines, or the claim slot of the current code.
struct Mailbox {
  // Guards all the fields below; pairOnce takes it directly when it changes or reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  // Lines queued before the end are still handed out; NextLine returns nullopt only once the queue
  // is empty too.
  bool lines_closed = false;
  int generation = 0;  // the current code; claims of older codes are dropped
  // The outer optional says whether an outcome has arrived, the inner one whether it is a device.
  // An engaged outer with an empty inner means the code ended unpaired.
  std::optional<std::optional<protocol::PairedDevice>> claim;

  void PushLine(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  void CloseLines() {
    std::lock_guard lock(mu);
    lines_closed = true;
    cv.notify_all();
  }
  void Claim(int gen, std::optional<protocol::PairedDevice> device) {
    std::lock_guard lock(mu);
    // The first outcome of the current code wins. With generation at 2, a late Claim(1, ...) from
    // the previous code's poller is dropped.
    if (gen != generation || claim) return;
    claim = std::move(device);
    cv.notify_all();
  }
  // The next typed line, or nullopt once the lines have ended.
  std::optional<std::string> NextLine() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !lines.empty() || lines_closed; });
    if (lines.empty()) return std::nullopt;
    std::string l = std::move(lines.front());
    lines.pop_front();
    return l;
  }
};

const std::string kNothingPaired =
    "nothing paired: the code expired, or was closed after wrong guesses. Run `pellora pair` for a new one";

bool macAppInstalled() {
  if (base::Exists("/Applications/Pellora.app")) return true;
  auto home = base::HomeDir();
  return home && base::Exists(base::Join({*home, "Applications/Pellora.app"}));
}

// Polls GET /pair/wait until the code is claimed, gone or out of time.
void pollClaim(client::Client c, base::Context ctx, protocol::PairStartResult start, std::shared_ptr<Mailbox> box,
               int gen) {
  // Everything is passed by value because this runs on a detached thread, which may outlast the
  // pairOnce that started it; the shared pointer keeps the mailbox alive.
  for (;;) {
    if (ctx.Done()) return;
    auto began = base::SteadyNow();
    protocol::PairedDevice device;
    auto st = client::Call(c, ctx, "GET", "/pair/wait?token=" + start.token, client::NoBody{}, &device);
    if (st && !device.id.empty()) return box->Claim(gen, device);
    if (!st && st.error().status) return box->Claim(gen, std::nullopt);
    // An answer without a device, a connection closed with "EOF" and an ended context all count as
    // a poll that brought nothing, and lead to another round until the code expires. Other
    // failures end the wait as unpaired.
    bool quiet_end = st || st.error().Message() == "EOF" || ctx.Done();
    if (!quiet_end) return box->Claim(gen, std::nullopt);
    if (base::Time::Now().After(start.expires)) return box->Claim(gen, std::nullopt);
    // A daemon that answers at once with nothing is not asked again at once.
    auto spent = base::SteadyNow() - began;
    // A poll that took 0.2 s is followed by a pause of 0.8 s; one that was held for a second or
    // more is repeated at once.
    if (spent < 1s) ctx.WaitFor(1s - spent);
  }
}

// Holds true once a device has paired and false when `wait` is off and the code was only shown; an
// expired or closed code is an error.
base::Result<bool> pairOnce(const client::Client& c, bool wait, bool interactive, const std::shared_ptr<Mailbox>& box) {
  protocol::PairStartResult start;
  if (auto st = client::Call(c, base::Context::Background(), "POST", "/pair/start", json::Value::object(), &start); !st)
    return base::Fail(daemonError(st.error()));
  if (!start.error.empty()) return base::Fail(start.error);
  if (!start.addresses || start.addresses->empty())
    return base::Fail(base::Sprintf("nothing can reach this daemon to pair: %s",
                                    start.note.empty() ? "no address to offer" : start.note));
  const protocol::PairAddress* local = nullptr;
  const protocol::PairAddress* remote = nullptr;
  for (const auto& a : *start.addresses) {
    // The first address of each sort is kept, and every kind other than "local" counts as remote.
    // As the list is not empty, a missing remote means `local` is set, which the branch without a
    // QR code relies on when it reads local->url.
    if (a.kind == "local") {
      if (!local) local = &a;
    } else if (!remote) {
      remote = &a;
    }
  }
  double left = static_cast<double>(start.expires.Sub(base::Time::Now()).count()) / 60e9;
  // Nanoseconds become minutes, rounded to the nearest: 276 seconds left is 4.6 and is shown as 5.
  long long minutes = std::llround(left);

  std::string out;
  if (remote) {
    out += "To pair your iPhone, open its Camera and point it at this code:\n\n";
    Print(out);
    out.clear();
    // A failure to draw costs only the picture: the address and code printed below are enough to
    // pair by typing.
    auto qr = qrText(remote->link);
    if (qr) {
      Print(*qr);
    } else {
      Print(base::Sprintf("(could not draw the code: %v)\n", qr.error()));
    }
    out += "\nOr, in the Pellora app, Settings, Pairing, Pair with a code:\n";
    out += base::Sprintf("  address  %s\n", hostOf(remote->url));
  } else {
    out += "In the Pellora app, Settings, Pairing, Pair with a code:\n";
    out += base::Sprintf("  address  %s\n", hostOf(local->url));
  }
  out += base::Sprintf("  code     %s\n", start.code);
  out += base::Sprintf("Good for %d minutes, and for one device.\n", minutes);
  if (!start.note.empty()) out += base::Sprintf("Note: %s.\n", start.note);
  bool mac_offer = local && macAppInstalled();
  if (mac_offer) {
    if (interactive && wait) out += "\nTo pair the Pellora app on this Mac instead, press Enter.\n";
    if (!wait) out += base::Sprintf("\nTo pair the Pellora app on this Mac: open '%s'\n", local->link);
  }
  if (!wait) {
    Print(out);
    return false;
  }
  out += "\nWaiting for a device...\n";
  Print(out);
  std::fflush(stdout);

  int gen;
  {
    std::lock_guard lock(box->mu);
    // Raising the generation and clearing the claim under one lock, before the new poller starts,
    // keeps an outcome of an earlier code from being taken for this one.
    gen = ++box->generation;
    box->claim.reset();
  }
  // The deadline lies five seconds beyond the code's expiry, so a poll under way at that moment
  // can still bring its answer; pollClaim itself begins no new round after the expiry.
  auto ctx = base::Context::Background().WithDeadline(
      base::SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              start.expires.Add(5s).Sub(base::Time::Now())));
  struct CancelOnReturn {
    base::Context ctx;
    ~CancelOnReturn() { ctx.Cancel(); }
  } cancel{ctx};
  std::thread(pollClaim, c, ctx, start, box, gen).detach();

  std::unique_lock lock(box->mu);
  for (;;) {
    // The end of the typed lines is not part of the condition: with standard input closed, the
    // wait goes on until pollClaim posts an outcome.
    box->cv.wait(lock, [&] { return box->claim.has_value() || !box->lines.empty(); });
    // Looked at before the lines, so an Enter that arrives together with an outcome does not open
    // the Mac app.
    if (box->claim) {
      auto device = *box->claim;
      if (!device) return base::Fail(kNothingPaired);
      Print(base::Sprintf("Paired %s%s. It can now reply to and answer your sessions.\n", device->name,
                          platformSuffix(device->platform)));
      return true;
    }
    // Any typed line counts as Enter, whatever its text; without a Mac offer it is simply dropped.
    box->lines.pop_front();
    if (!mac_offer) continue;
    // Released while `open` runs, so that pollClaim and the reader thread can post meanwhile. The
    // wait tests its condition again under the lock, so nothing posted in between is missed.
    lock.unlock();
    base::RunOptions run;
    run.args = {"open", local->link};
    auto r = base::Run(run);
    base::Status st;
    if (!r) {
      st = base::Fail(r.error());
    } else if (r->exit.code != 0) {
      st = base::Fail(base::Sprintf("exit status %d", r->exit.code));
    }
    Print(st ? std::string("Opened the Pellora app; confirm there.\n")
             : base::Sprintf("Could not open the Mac app: %v\n", st.error()));
    std::fflush(stdout);
    lock.lock();
  }
}

}  // namespace

std::string hostOf(std::string_view url) {
  std::string s(url);
  s = base::TrimPrefix(s, "ws://");
  s = base::TrimPrefix(s, "wss://");
  s = base::TrimSuffix(s, "/ws");
  s = base::TrimSuffix(s, ":8791");
  return s;
}

base::Result<std::vector<std::vector<bool>>> qrModules(std::string_view text) {
  const QREncoder& e = encoder();
  if (!e.error.empty()) return base::Fail(e.error);
  std::string s(text);
  // Version 0 lets the library choose the smallest symbol that holds the text, and the last
  // argument keeps upper and lower case apart.
  QRcode* code = e.encode(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return base::Fail(base::ErrnoError(errno ? errno : EINVAL));
  int n = code->width;
  std::vector<std::vector<bool>> m(static_cast<std::size_t>(n), std::vector<bool>(static_cast<std::size_t>(n)));
  // Only the lowest bit of each module byte tells dark from light; the library uses the others for
  // its own marks.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m[y][x] = (code->data[y * n + x] & 1) != 0;
  e.free(code);
  return m;
}

base::Result<std::string> qrText(std::string_view text) {
  auto m = qrModules(text);
  if (!m) return base::Fail(m.error());
  int n = static_cast<int>(m->size());
  // Anything outside the symbol reads as light, which supplies the margin and the missing partner
  // of the last row when n is odd.
  auto dark = [&](int c, int r) { return c >= 0 && r >= 0 && c < n && r < n && (*m)[r][c]; };
  std::string out;
  // Each text line covers two module rows through half blocks, with a margin of two modules. For n
  // = 21, r runs from -2 to 22, which gives 13 lines of 25 columns.
  for (int r = -2; r < n + 2; r += 2) {
    // Black on bright white is set explicitly, so dark modules stay dark on a terminal with a dark
    // background too.
    out += "  \x1b[30;107m";
    for (int c = -2; c <= n + 1; ++c) {
      bool up = dark(c, r), down = dark(c, r + 1);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

// The detached reader thread keeps a reference to `in`, so the caller must pass a reader that
// lives until the process ends, as runPair does with its static one.
base::Status pairDevices(LineReader& in, bool interactive, const client::Client& c, bool wait) {
  auto box = std::make_shared<Mailbox>();
  if (wait && interactive) {
    // The reader lives until the end of input or of the process.
    std::thread([box, &in] {
      std::string line;
      while (in.ReadLine(line)) box->PushLine(base::TrimSpace(line));
      box->CloseLines();
    }).detach();
  } else {
    // With no reader thread, closing the lines here keeps NextLine from blocking for ever.
    box->CloseLines();
  }
  for (;;) {
    auto paired = pairOnce(c, wait, interactive, box);
    if (!paired) return base::Fail(paired.error());
    if (!wait || !*paired || !interactive) return {};
    Print("\nPair another device? [y/N] ");
    std::fflush(stdout);
    // The answer comes through the mailbox and not from `in` directly, because the reader thread
    // is still reading there and a LineReader allows one reader at a time.
    auto line = box->NextLine();
    if (!line) return {};
    std::string answer = base::ToLower(*line);
    // Anything that starts with y or Y goes on to a new code; an empty line means no.
    if (answer.empty() || answer[0] != 'y') return {};
    Print("\n");
  }
}

namespace {

struct Ended {
  bool ended = false;
  std::string error;
};
void from_json(json::Reader& r, Ended& v) {
  r.Read("ended", v.ended);
  r.Read("error", v.error);
}

}  // namespace

base::Status runPair(const Args& args) {
  bool end_grace = false, no_wait = false;
  parseOptions("pair", args,
               {{"end-grace", "end the upgrade grace now, so unpaired devices can no longer act", &end_grace},
                {"no-wait", "show the code and return, without waiting for a device", &no_wait}});
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto c = client::Client::New(cfg->SocketPath, 90s);
  // Ending the grace returns before any code is requested, so --no-wait has no effect beside it.
  if (end_grace) {
    Ended e;
    if (auto st = client::Call(c, base::Context::Background(), "POST", "/pair/end-grace", json::Value::object(), &e);
        !st)
      return base::Fail(daemonError(st.error()));
    if (!e.error.empty()) return base::Fail(e.error);
    Print(e.ended ? "The upgrade grace is over: from now on only paired devices can act on your sessions.\n"
                  : "There was no upgrade grace open; only paired devices can act on your sessions.\n");
    return {};
  }
  static LineReader in(0);
  return pairDevices(in, isTerminal(stdin), c, !no_wait);
}

}  // namespace pellora::cmd
