/*
 * Gives the subcommands their way to the daemon, the wording of its failures, and the reading of
 * options and input lines. A command's words are first checked by checkLeadingOptions against its
 * table row; parseOptions then stores values for a command that hands it a list of options. Both
 * end the process themselves, with status 0 for help and 2 for a bad option, and show the lines
 * usageOf picks from the usage text. LineReader alone keeps state between calls: bytes read but
 * not yet handed out.
 */
#include "cmd/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "config/config.h"

namespace pellora::cmd {

// A body "no such session\n" under a 404 gives "daemon returned 404 Not Found: no such session"; a
// blank body leaves no dangling colon.
std::string statusWithMessage(const client::StatusError& s) {
  std::string message = base::TrimSpace(s.Body);
  if (message.empty()) return s.Error();
  return s.Error() + ": " + message;
}

// Without a status the daemon gave no answer, and every such failure, a passed time limit
// included, gets the same text.
base::Error daemonCallError(const client::Failure& f) {
  if (f.status) return base::Error(statusWithMessage(*f.status), base::ErrorKind::kUnavailable);
  return base::Error(std::string(kNotRunning), base::ErrorKind::kUnavailable);
}

base::Error daemonError(const client::Failure& f) {
  // Has to come before the general status case, which would take the 404 as well.
  if (f.status && f.status->Code == 404)
    return base::Error(
        "this daemon has no pairing: it is older than pairing, or a satellite (pair with the hub it reports to "
        "instead)");
  if (f.status) return base::Error(statusWithMessage(*f.status), base::ErrorKind::kUnavailable);
  return base::Error("the daemon is not running. Start it with `pellora service install` (macOS) or `pellora daemon`");
}

base::Result<DaemonCall> dialDaemon(base::Duration timeout) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  // Nothing connects yet, so an absent daemon shows at the first request. The context's limit
  // starts running here and covers all calls made with it together, while the client's own limit
  // applies to each request.
  return DaemonCall{client::Client::New(cfg->SocketPath, timeout), base::Context::Background().WithTimeout(timeout)};
}

std::string joinArgs(const Args& args, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) joined += ' ';
    joined += args[i];
  }
  // Trims the outer ends only: " hi " and "you" give "hi  you". A `from` past the end gives "".
  return base::TrimSpace(joined);
}

bool isTerminal(std::FILE* f) {
  struct stat st{};
  if (::fstat(fileno(f), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null{};
  // /dev/null is a character device too, so it passes the test above and has to be told apart by
  // device and inode.
  if (::stat("/dev/null", &null) == 0 && null.st_dev == st.st_dev && null.st_ino == st.st_ino) return false;
  return true;
}

std::string humanDuration(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  // Cuts fractions and, further down, smaller units: 3,725 seconds give "1h02m".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return base::Sprintf("%ds", secs);
  if (secs < 3600) return base::Sprintf("%dm", secs / 60);
  return base::Sprintf("%dh%02dm", secs / 3600, (secs % 3600) / 60);
}

std::string platformSuffix(std::string_view platform) {
  if (platform == "ios") return " (iPhone)";
  if (platform == "macos") return " (Mac)";
  return "";
}

// Writes by length, so the text needs no terminating zero and a "%" in it is plain text.
void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace pellora::cmd

namespace pellora::cmd {

// True means a whole line, without its line feed. False means the end, but `line` may still hold
// unfinished text: "a\nb" gives true with "a", false with "b", then false with "".
bool LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    // One read may bring several lines, so the buffer is searched before reading again and before
    // the end is reported.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (eof_) {
      line = std::move(buf_);
      // A moved-from string has no promised content; clearing it makes the next call return an
      // empty line.
      buf_.clear();
      return false;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error counts as the end of input. The next pass hands out what is left in the
      // buffer.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace pellora::cmd

namespace pellora::cmd {

namespace {

bool isHelp(std::string_view name) { return name == "h" || name == "help"; }

// Never returning is what lets parseOptions use its option pointer right after the null check.
[[noreturn]] void exitWith(std::FILE* out, const std::string& text, int code) {
  std::fwrite(text.data(), 1, text.size(), out);
  base::ExitProcess(code, std::chrono::seconds(2));
}

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  // Other spellings, such as "yes" or "tRUE", are refused and leave `out` untouched.
  return false;
}

}  // namespace

std::string usageOf(std::string_view form) {
  std::string out = "Usage:\n";
  std::string prefix = "  pellora " + std::string(form);
  // Whether the last command line matched; the deeply indented lines after it belong to it and
  // follow its fate.
  bool in = false;
  for (std::string_view rest = kUsage; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with("                              ")) {
      if (in) out += line;
      continue;
    }
    in = line.starts_with(prefix) &&
         (line.size() == prefix.size() || line[prefix.size()] == ' ' || line[prefix.size()] == '\n');
    if (in) out += line;
  }
  // With no match in the usage text, the form itself serves as the usage line.
  if (out == "Usage:\n") out += "  pellora " + std::string(form) + "\n";
  return out;
}

std::string optionListing(std::initializer_list<Option> options) {
  std::vector<const Option*> sorted;
  for (const auto& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted)
    out += base::Sprintf("  -%s%s\n    \t%s\n", o->name, o->text ? " string" : "", o->help);
  return out;
}

// Returns the index of the first word that is not an option. Each Option needs a `text` or a
// `flag` to write to; a repeated option overwrites its earlier value.
std::size_t parseOptions(std::string_view form, const Args& args, std::initializer_list<Option> options,
                         std::size_t from) {
  auto usage = [&] {
    std::string u = usageOf(form);
    if (options.size() > 0) u += "\nOptions:\n" + optionListing(options);
    return u;
  };
  std::size_t i = from;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary word, not an option.
    if (a.size() < 2 || a[0] != '-') return i;
    if (a == "--") return i + 1;
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--title=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=')
      exitWith(stderr, base::Sprintf("bad flag syntax: %s", a) + "\n" + usage(), 2);
    const Option* o = nullptr;
    for (const auto& opt : options)
      if (opt.name == name) o = &opt;
    // Looked up first, so a command may define an option named "h" or "help" of its own.
    if (!o && isHelp(name)) exitWith(stdout, usage(), 0);
    if (!o) exitWith(stderr, base::Sprintf("flag provided but not defined: -%s", name) + "\n" + usage(), 2);
    // A text option takes the next word, even one that starts with "-". A flag takes a value only
    // after "=": in "--yes no", "no" is left as the first plain word.
    if (o->text) {
      if (!value) {
        if (i + 1 >= args.size())
          exitWith(stderr, base::Sprintf("flag needs an argument: -%s", name) + "\n" + usage(), 2);
        value = args[++i];
      }
      *o->text = std::string(*value);
    } else if (!parseBool(value.value_or("true"), *o->flag)) {
      exitWith(stderr, base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name) + "\n" + usage(),
               2);
    }
  }
  return i;
}

// Stores no values; the only change to `args` is the removal of a "--" for a command that is not
// quiet.
void checkLeadingOptions(const Command& command, Args& args) {
  if (command.options == "*") return;
  std::string usage = usageOf(command.name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return;
    if (a == "--") {
      if (!command.quiet) args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (isHelp(name)) exitWith(stdout, usage, 0);
    // A quiet command's options pass unchecked, so only help can end the process here.
    if (command.quiet) continue;
    bool known = false, takesValue = false;
    for (std::string_view rest = command.options; !rest.empty() && !known;) {
      std::size_t sp = rest.find(' ');
      std::string_view opt = rest.substr(0, sp);
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
      takesValue = opt.ends_with('=');
      if (takesValue) opt.remove_suffix(1);
      // Compared with its dashes, as the row spells it: "-y" does not admit "--y".
      known = opt == a;
    }
    if (!known) {
      if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
      exitWith(stderr, base::Sprintf("flag provided but not defined: -%s\n%s", name, usage), 2);
    }
    // Steps over the value, which could otherwise be taken for an option or for the end of them.
    if (takesValue) ++i;
  }
}

}  // namespace pellora::cmd
