/*
 * Runs a plugin's program in the sandbox and turns what it emits into a validated scene.
 * Runner::Run starts the sandbox as a child process, writes the parameters to it as one line of
 * JSON, then reads lines through LineReader and sorts them with classifyLine: logs are kept, calls
 * are answered on stdin, and data ends the exchange. One thread drains stderr and another kills
 * the process group when the context ends, while the calling thread does the talking. The child is
 * waited for before the context is cancelled and both threads are joined.
 */
#include "plugin/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/marshal.h"
#include "json/record.h"
#include "plugin/embedded.h"
#include "plugin/sandbox.h"
#include "scene/bind.h"
#include "scene/scene.h"

namespace pellora::plugin {

// The emitted data is not among the keys written, though Run keeps it in res.data; stderr_text
// goes out under the key stderr.
void to_json(json::Value& j, const Result& v) {
  json::Writer w(j);
  w.Always("scene", v.scene);
  w.Always("timings_ms", v.timings_ms);
  w.Always("calls", v.calls);
  w.Always("sandbox", v.sandbox);
  w.OmitEmpty("logs", v.logs);
  w.OmitEmpty("stderr", v.stderr_text);
  w.Always("params", v.params);
}

std::string truncated(std::string_view s) {
  // The limit counts bytes and includes the dots: 300 bytes pass unchanged, 301 become 297 plus
  // three dots, again 300.
  if (s.size() <= 300) return std::string(s);
  return std::string(s.substr(0, 297)) + "...";
}

namespace {

// The kind of a value, as the emit() message names it.
std::string kindName(const json::Value& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  return "number";
}

}  // namespace

// The keys are tried in the order data, log, call, so a message with both data and call counts as
// data. A log that is no string is passed over, and the line may still be a call.
base::Result<Message> classifyLine(std::string_view line) {
  auto v = scene::decode(line);
  if (!v || !v->is_object())
    return base::Fail(base::Sprintf(
        "the plugin printed something that is not a JSON object to stdout (stdout is the channel to the daemon; use "
        "pellora.log): %q",
        truncated(line)));
  Message m;
  if (auto it = v->find("data"); it != v->end()) {
    if (!it->is_object()) return base::Fail(base::Sprintf("emit() must be given an object, got %s", kindName(*it)));
    m.kind = Message::Kind::kData;
    m.data = std::move(*it);
    return m;
  }
  if (auto it = v->find("log"); it != v->end() && it->is_string()) {
    m.kind = Message::Kind::kLog;
    m.log = it->get<std::string>();
    return m;
  }
  auto it = v->find("call");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return base::Fail(
        base::Sprintf("the plugin sent a message that is neither a call, a log nor data: %q", truncated(line)));
  m.kind = Message::Kind::kCall;
  m.call = it->get<std::string>();
  if (auto a = v->find("args"); a != v->end() && a->is_object()) m.args = std::move(*a);
  return m;
}

// The buffer may grow to max + 1 bytes, so that a line of max bytes fits together with its
// newline. With max 4096 it starts at 4097 bytes; with a large max it starts at 64 KiB.
LineReader::LineReader(std::function<long(char*, std::size_t)> read, std::size_t max)
    : read_(std::move(read)), max_(max), buf_(std::min<std::size_t>(std::size_t{64} << 10, max + 1), '\0') {}

// Returns a view into the buffer, good only until the next call, which may move or reallocate the
// bytes. The unread text lies in [start_, end_), and scanned marks how much of it is known to hold
// no newline, so a long line is not searched again from its start after each read.
std::optional<std::string_view> LineReader::Next() {
  std::size_t scanned = start_;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      std::size_t at = static_cast<std::size_t>(nl - buf_.data());
      if (at - start_ > max_) return std::nullopt;
      std::string_view line(buf_.data() + start_, at - start_);
      start_ = at + 1;
      return line;
    }
    scanned = end_;
    if (end_ - start_ > max_) return std::nullopt;  // a line past the limit ends the reading
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return line;
    }
    // Room for more: move the unread text to the front, then grow.
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned -= start_;
        start_ = 0;
      }
      // Grows only when moving freed nothing. The unread text is at most max_ bytes here and the
      // buffer may reach max_ + 1, so the read below has at least one byte of room; a read of zero
      // bytes would look like the end.
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 1));
    }
    long n = read_(buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) {
      eof_ = true;
      if (n < 0) return std::nullopt;
      continue;
    }
    end_ += static_cast<std::size_t>(n);
  }
}

namespace {

std::int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

bool writeAll(int fd, std::string_view s) {
  // A pipe may take only part of the text, so the rest is offered again until all of it is written
  // or a write fails.
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Keeps the first `limit` bytes written to it and drops the rest; writing
// never fails. Written by the stderr reader, read after it was joined.
class limitedBuffer {
 public:
  explicit limitedBuffer(std::size_t limit) : limit_(limit) {}
  std::size_t Write(std::string_view s) {
    if (text_.size() < limit_) text_.append(s.substr(0, limit_ - text_.size()));
    return s.size();
  }
  const std::string& Text() const { return text_; }

 private:
  std::size_t limit_;
  std::string text_;
};

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

}  // namespace

RunOutcome Runner::Run(const base::Context& caller, const Plugin& plugin, const json::Value& caller_params) const {
  // The setting is process-wide. Without it, writing to a program that has already exited would
  // end this process by a signal instead of failing with EPIPE.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const auto started = std::chrono::steady_clock::now();
  const Manifest& m = plugin.manifest;
  Result res;
  // Defaults go in first, so a caller's value replaces them, even a null.
  for (const auto& [name, p] : m.params)
    if (!p.default_value.is_null()) res.params[name] = p.default_value;
  if (caller_params.is_object())
    for (const auto& [k, v] : caller_params.items()) res.params[k] = v;

  const base::Duration timeout = m.run.timeout_ms > 0 ? base::Duration(std::chrono::milliseconds(m.run.timeout_ms))
                                                      : base::Duration(std::chrono::seconds(10));
  const std::int64_t memory_mb = m.run.memory_mb > 0 ? m.run.memory_mb : 256;
  base::Context ctx = caller.WithTimeout(timeout);
  struct CancelAtEnd {
    base::Context ctx;
    ~CancelAtEnd() { ctx.Cancel(); }
  } cancel_at_end{ctx};

  // A scratch directory of the run's own, removed however the run ends.
  const std::string scratch_root = Scratch.empty() ? envOr("TMPDIR", "/tmp") : Scratch;
  (void)base::MkdirAll(scratch_root, 0700);
  std::string pattern = base::Join(scratch_root, m.id + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr)
    return {std::nullopt, base::Fail(base::PathError("mkdirtemp", pattern, errno))};
  const std::string scratch = pattern;
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() { (void)base::RemoveAll(dir); }
  } remove_at_end{scratch};
  if (auto st = base::WriteFile(base::Join(scratch, "pellora.py"), embedded::helper_module, 0644); !st)
    return {std::nullopt, base::Fail(st.error())};

  SandboxSpec spec;
  spec.command = m.run.command;
  spec.dir = plugin.dir;
  spec.read = m.capabilities.ReadRoots();
  spec.write = {scratch, "/dev/null"};
  spec.mem_bytes = static_cast<std::uint64_t>(memory_mb) * 1048576;
  // The CPU limit is the whole seconds of the timeout plus one: 10 s gives 11, 1500 ms gives 2.
  spec.cpu_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + 1;
  spec.network = !m.capabilities.network.empty();
  const std::string path = envOr("PATH", "");
  const std::string home = envOr("HOME", "");
  // The program sees the scratch directory as its home, and PYTHONPATH lets it import the helper
  // written there. The declared read paths were resolved above against the real home, and the
  // sandbox process itself gets the real HOME in so.env.
  spec.env = {"PATH=" + path,    "HOME=" + scratch,         "TMPDIR=" + scratch, "PYTHONPATH=" + scratch,
              "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1", "LANG=C.UTF-8"};
  spec.hide = Hide;

  res.sandbox = {
      "bubblewrap (bwrap): no reads in the home directory but the plugin and declared paths; the state directory, "
      "/tmp and /run/user hidden; writes to scratch only",
      "rlimits: address space, cpu seconds, file size",
      "wall-clock timeout, process group killed",
      spec.network ? "network: refused, since bubblewrap cannot limit the network to the declared hosts"
                   : "network: denied by a network namespace of its own",
      base::Sprintf("timeout %s, memory %dMB", base::FormatDuration(timeout), memory_mb),
  };

  // The parent must close its write end after the start, or the stderr reader would never see the
  // end of the stream.
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return {std::nullopt, base::Fail(base::Errorf("starting the sandbox: %w", base::ErrnoError(errno)))};
  base::StartOptions so;
  so.args = {Self, "__plugin-sandbox", json::Encode(spec).value_or("{}")};
  so.env = std::vector<std::string>{"PATH=" + path, "HOME=" + home};
  so.pipe_stdin = true;
  so.pipe_stdout = true;
  so.stderr_fd = err_pipe[1];
  auto started_child = base::Start(so);
  ::close(err_pipe[1]);
  if (!started_child) {
    ::close(err_pipe[0]);
    return {std::nullopt, base::Fail(base::Errorf("starting the sandbox: %w", started_child.error()))};
  }
  base::Child child = std::move(*started_child);
  res.timings_ms["spawn"] = msSince(started);

  limitedBuffer errors(kStderrLimit);
  // Stderr needs a thread of its own: if nobody emptied that pipe, a program that writes much to
  // it would block while this thread waits for its stdout. Past the limit the reader goes on and
  // drops the text.
  std::thread err_reader([fd = err_pipe[0], &errors] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errors.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
  });
  // The watcher: when the run's context ends, the whole group goes.
  std::thread watcher([ctx, &child] {
    // Returns on the timeout, on the caller's cancelling, or on ctx.Cancel() after the child was
    // waited for. The lambda holds child by reference, so the join must come before child is
    // destroyed.
    ctx.Wait();
    (void)child.Kill();
  });

  json::Value first = json::Value::object();
  first["params"] = res.params;
  (void)writeAll(child.StdinFd(), json::Marshal(first).value_or("{}") + "\n");

  std::optional<base::Error> failure;
  bool emitted = false;
  std::int64_t api_ms = 0;
  int calls = 0;
  LineReader lines([fd = child.StdoutFd()](char* p, std::size_t n) -> long {
    for (;;) {
      ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  });
  bool first_line = true;
  while (auto line = lines.Next()) {
    if (first_line) {
      res.timings_ms["first_message"] = msSince(started);
      first_line = false;
    }
    auto msg = classifyLine(*line);
    if (!msg) {
      failure = msg.error();
      break;
    }
    if (msg->kind == Message::Kind::kData) {
      res.data = std::move(msg->data);
      emitted = true;
      break;
    }
    if (msg->kind == Message::Kind::kLog) {
      res.logs.push_back(std::move(msg->log));
      continue;
    }
    // Checked before counting, so no more than kMaxCalls calls are answered. Refused and failing
    // calls count as well.
    if (calls >= kMaxCalls) {
      failure = base::Error(base::Sprintf("more than %d data calls in one run", kMaxCalls));
      break;
    }
    ++calls;
    if (!res.calls) res.calls.emplace();
    res.calls->push_back(msg->call);
    json::Value reply = json::Value::object();
    const auto asked = std::chrono::steady_clock::now();
    if (!m.capabilities.Allows(msg->call)) {
      reply["error"] = base::Sprintf("%s is not in this plugin's capabilities.apis", msg->call);
    } else if (API == nullptr) {
      reply["error"] = base::Sprintf("there is no data call %q", msg->call);
    } else if (auto v = API->Call(ctx, plugin, msg->call, msg->args)) {
      reply["result"] = std::move(*v);
    } else {
      reply["error"] = v.error().Message();
    }
    api_ms += msSince(asked);
    auto text = json::Marshal(reply);
    // A result that cannot be written as JSON is replaced by an error reply, so the program is not
    // left waiting.
    if (!text) {
      reply = json::Value::object();
      reply["error"] = text.error().Message();
      text = json::Marshal(reply);
    }
    if (!writeAll(child.StdinFd(), *text + "\n")) {
      failure = base::Errorf("writing to the plugin: %w", base::ErrnoError(errno));
      break;
    }
  }

  // Nothing is read after the exchange ended; a program still writing gets
  // a broken pipe rather than blocking.
  child.CloseStdout();
  // A program still waiting for a reply now reads the end of its input. Wait then lasts until the
  // program exits or the watcher kills it, even when data has been emitted.
  child.CloseStdin();
  auto exit = child.Wait();
  // Must be read before ctx.Cancel() below, which would make a run look timed out when it was not.
  // A deadline of the caller's own counts as out of time too, but its plain cancelling does not.
  const bool timed_out = ctx.Done() && !caller.Done();
  const bool deadline_passed = timed_out || (caller.Done() && caller.Err() && caller.Err()->Is(base::ErrorKind::kDeadline));
  ctx.Cancel();
  watcher.join();
  err_reader.join();
  res.stderr_text = errors.Text();
  res.timings_ms["api"] = api_ms;
  res.timings_ms["process"] = msSince(started);

  auto fail = [&res](base::Error e) { return RunOutcome{std::move(res), base::Fail(std::move(e))}; };
  // Comes before failure, because killing the program can also show as a failed write. Data that
  // was already emitted is used even when the program lingered and had to be killed.
  if (deadline_passed && !emitted)
    return fail(base::Error(base::Sprintf("the plugin ran out of time (%s)", base::FormatDuration(timeout))));
  if (failure) return fail(*failure);
  if (emitted) {
    const auto bind_start = std::chrono::steady_clock::now();
    auto bound = scene::Expand(plugin.templ, res.data);
    if (!bound) return fail(base::Errorf("binding the emitted data into %s: %w", m.scene, bound.error()));
    scene::Problems problems = scene::Validate(*bound);
    if (!problems.empty())
      return fail(base::Error(base::Sprintf("the scene does not validate: %s", base::Join(problems, "; "))));
    res.scene = std::move(*bound);
    res.timings_ms["bind_validate"] = msSince(bind_start);
    res.timings_ms["total"] = msSince(started);
    return {std::move(res), {}};
  }
  // No data came and no failure was recorded: the output ended, or a line passed the reader's
  // limit. The exit status and the start of stderr are then the best explanation.
  std::string reason = exit && exit->Success() ? "it exited without calling emit()"
                                               : base::Sprintf("it exited with %s", exit ? exit->String() : exit.error().Message());
  return fail(base::Error(
      base::Sprintf("%s; stderr: %s", reason, truncated(base::TrimSpace(res.stderr_text)))));
}

}  // namespace pellora::plugin
