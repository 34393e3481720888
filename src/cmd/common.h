// Helpers the commands share: the daemon sentences, argument joining, the
// terminal check, the duration wording, standard output.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "cmd/commands.h"

namespace pellora::config {
class Resolved;
}

namespace pellora::cmd {

// Said when the local API cannot be reached at all.
inline constexpr std::string_view kNotRunning =
    "the daemon does not appear to be running. Start it with `pellora daemon`";

// The error of a failed daemon call for the session commands: a daemon that
// cannot be reached gets the not-running sentence; a daemon that answered
// with a refusal gets its status and its own message ("daemon returned 503
// Service Unavailable: the speech queue is full").
base::Error daemonCallError(const client::Failure& f);

// The pairing commands' reading of a failed call: 404 is a daemon without
// pairing; an unreachable socket is the not-running sentence; any other
// answer is reported with its status and message.
base::Error daemonError(const client::Failure& f);

// "daemon returned %s" with the status, and ": " and the daemon's message
// when its body holds one.
std::string statusWithMessage(const client::StatusError& s);

// A call to the local API of the configured daemon: the client and a
// deadline, both of `timeout`, after the configuration has loaded.
struct DaemonCall {
  client::Client c;
  base::Context ctx;
};
base::Result<DaemonCall> dialDaemon(base::Duration timeout);

// The words joined with single blanks and trimmed of white space.
std::string joinArgs(const Args& args, std::size_t from = 0);

// Whether `f` is an interactive terminal: a character device that is not
// /dev/null.
bool isTerminal(std::FILE* f);

// "%ds", "%dm" or "%dh%02dm"; a negative duration counts as zero.
std::string humanDuration(base::Duration d);

// " (iPhone)" for "ios", " (Mac)" for "macos", "" otherwise.
std::string platformSuffix(std::string_view platform);

// Standard output.
void Print(std::string_view text);

}  // namespace pellora::cmd

namespace pellora::cmd {

// Lines from a descriptor (standard input), through one buffer, so that
// every question of a run reads from the same place. Not thread-safe: one
// reader at a time.
class LineReader {
 public:
  explicit LineReader(int fd = 0) : fd_(fd) {}
  // The next line without its line feed; false at the end of input or on a
  // read error, with what was read before it in `line`.
  bool ReadLine(std::string& line);

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace pellora::cmd

namespace pellora::cmd {

// One option of an option set, read as Go's flag package reads it ("-x",
// "--x", "-x=value"): a boolean (`flag`; "-x=false" turns it off) or one
// that takes a value (`text`; the next word or "=value").
struct Option {
  std::string_view name;
  std::string_view help;
  bool* flag = nullptr;
  std::string* text = nullptr;
};

// "Usage:" and the entries of the usage text whose synopsis begins with
// "pellora <form>" ("setup voice"), continuation lines included.
std::string usageOf(std::string_view form);

// The options listed as Go lists them, sorted by name:
// "  -url string\n    \tthe local engine's URL\n".
std::string optionListing(std::initializer_list<Option> options);

// Reads the options of `form` at args[from...] and returns the index of the
// first word that is not one (a "--" ending them is passed over). As Go's
// flag package with ExitOnError: -h or -help prints the form's usage and
// options on standard output and ends the process with status 0; an
// unknown option or a bad value prints the parser's error line, the usage
// and the options on standard error and ends it with status 2. Either way
// nothing else has happened yet.
std::size_t parseOptions(std::string_view form, const Args& args, std::initializer_list<Option> options,
                         std::size_t from = 0);

// The dispatcher's look at the words before a command runs: a help option
// (-h, -help, --help) among the options at the front prints the command's
// usage on standard output and ends with status 0; an option the command
// does not take prints the error line and the usage on standard error and
// ends with status 2; a "--" that ends the options is taken away. A command
// that reads its own options, and the quiet ones, are only asked for help.
void checkLeadingOptions(const Command& command, Args& args);

}  // namespace pellora::cmd
