// `pellora setup voice`: chooses the engine the daemon speaks with, asks for
// its key or URL, hears it once, and saves the choice only after that worked
// (or when told to save it anyway).
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/setup.h"
#include "cmd/voice.h"
#include "config/config.h"

namespace pellora::cmd {
namespace {

// The accepted names, in the order the prompt and the error messages list them. "auto" is not
// among them: it is only shown as the current choice when no engine is configured.
const std::vector<std::string> kEngines = {"openai", "gemini", "elevenlabs", "local"};

// Any name but the first two comes out as ElevenLabs. That holds because the one caller is the
// branch for engines that need a key, which "local" never enters.
std::string shownName(std::string_view engine) {
  if (engine == "openai") return "OpenAI";
  if (engine == "gemini") return "Gemini";
  return "ElevenLabs";
}

// The terminal's settings while echo is off, restored on every way out: a
// normal return, and SIGINT or SIGTERM while the key is typed.
struct termios savedTermios;
// Volatile and of this type because restoreAndExit reads it from a signal handler, possibly
// between any two steps of askSecret.
volatile std::sig_atomic_t echoOff = 0;

// Puts the terminal back, then restores the signal's default action and raises it again, so the
// process still ends by that signal and its parent sees the true cause.
void restoreAndExit(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// The prompt ends without a newline, so it is flushed by hand; otherwise a line-buffered stdout
// could hold it back while the program waits. A bare Enter and a line of blanks both give "",
// which callers treat as "take the default".
std::string ask(LineReader& in, std::string_view prompt) {
  Print(prompt);
  std::fflush(stdout);
  std::string line;
  in.ReadLine(line);
  return base::TrimSpace(line);
}

// Reads one line with echo off. When standard input is not a terminal, tcgetattr fails, no handler
// is installed and the line is read like any other, so piped input works too.
std::string askSecret(LineReader& in) {
  bool quiet = false;
  if (::tcgetattr(STDIN_FILENO, &savedTermios) == 0) {
    struct termios t = savedTermios;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set before echo really goes off: a signal that lands between the two calls then restores
    // settings that are still in force, which does no harm. The other order could leave the shell
    // without echo.
    echoOff = 1;
    std::signal(SIGINT, restoreAndExit);
    std::signal(SIGTERM, restoreAndExit);
    quiet = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!quiet) echoOff = 0;
  }
  Print("> ");
  std::fflush(stdout);
  std::string line;
  in.ReadLine(line);
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
    echoOff = 0;
    // The user's Enter was not echoed, so without this the next output would continue on the
    // prompt's line.
    Print("\n");
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return base::TrimSpace(line);
}

// Works in three stages: gather the choice into `trial` and `updates`, try it with checkVoice,
// then write to disk. Every return before the last stage leaves the settings file and the key file
// untouched. All questions read from `in`, in a fixed order, so scripted answers must come in that
// order too.
base::Status runSetupFrom(const Args& args, LineReader& in) {
  std::string engine_opt, key_file, url_opt, api_opt;
  bool key_stdin = false, save_anyway = false;
  parseOptions("setup voice", args,
               {{"engine", "openai, gemini, elevenlabs or local", nullptr, &engine_opt},
                {"key-file", "read the API key from this file", nullptr, &key_file},
                {"key-stdin", "read the API key from standard input", &key_stdin},
                {"url", "the local engine's URL", nullptr, &url_opt},
                {"api", "the local engine's shape: pellora or openai", nullptr, &api_opt},
                {"save-anyway", "save the choice even if the test synthesis fails", &save_anyway}});
  auto loaded = config::Load();
  if (!loaded) return base::Fail(loaded.error());
  std::string current = loaded->Engine.empty() ? "auto" : loaded->Engine;
  std::string engine = base::ToLower(base::TrimSpace(engine_opt));
  if (engine.empty()) {
    Print(base::Sprintf("Which voice engine should Pellora speak with? %s (now: %s)\n", base::Join(kEngines, ", "),
                        current));
    engine = base::ToLower(ask(in, "> "));
  }
  // Also catches an empty answer: pressing Enter at the engine question is an error and does not
  // keep the current engine.
  if (std::find(kEngines.begin(), kEngines.end(), engine) == kEngines.end())
    return base::Fail(base::Sprintf("%q is not one of %s", engine, base::Join(kEngines, ", ")));
  // A copy, so the check runs with the new engine, URL or key while `loaded` keeps what was
  // configured before.
  config::Resolved trial = *loaded;
  trial.Engine = engine;
  // Settings to change in the file: a value is written, nullopt erases the key, and a key not
  // listed here is left alone.
  std::map<std::string, std::optional<std::string>> updates;
  updates["engine"] = engine;
  std::string new_key;
  if (engine == "local") {
    std::string url = base::TrimSpace(url_opt);
    if (url.empty()) {
      std::string def = loaded->LocalTTSURL.empty() ? "http://127.0.0.1:8880/v1/audio/speech" : loaded->LocalTTSURL;
      Print(base::Sprintf("Your local engine's URL, the one Pellora posts text to (Enter for %s):\n", def));
      url = ask(in, "> ");
      if (url.empty()) url = def;
    }
    std::string api = base::ToLower(base::TrimSpace(api_opt));
    if (api.empty()) {
      std::string guess = loaded->LocalTTSAPI;
      if (guess.empty()) guess = base::HasSuffix(base::TrimRight(url, "/"), "/audio/speech") ? "openai" : "pellora";
      // With a URL on the command line the question is skipped and the guess is taken, so --engine
      // local --url needs no input.
      if (url_opt.empty() || base::TrimSpace(url_opt).empty()) {
        Print(base::Sprintf(
            "Does it speak OpenAI's /v1/audio/speech shape (openai), or Pellora's {\"text\", \"voice\"} shape "
            "(pellora)? (Enter for %s)\n",
            guess));
        api = base::ToLower(ask(in, "> "));
      }
      if (api.empty()) api = guess;
    }
    if (api != "pellora" && api != "openai")
      return base::Fail(base::Sprintf("%q is not a local engine shape: use pellora or openai", api));
    trial.LocalTTSURL = url;
    trial.LocalTTSAPI = api;
    updates["local_tts_url"] = url;
    // Only openai is written out; pellora erases the key, which also clears an earlier openai.
    updates["local_tts_api"] = api == "openai" ? std::optional<std::string>("openai") : std::nullopt;
  } else {
    // Points into `trial`, so storing the typed key there is what makes checkVoice use it.
    std::string* have = engine == "openai" ? &trial.OpenAIKey : engine == "gemini" ? &trial.GeminiKey
                                                                                    : &trial.ElevenLabsKey;
    bool already = !have->empty();
    if (!key_file.empty()) {
      auto data = base::ReadFile(key_file);
      if (!data) return base::Fail(data.error());
      new_key = base::TrimSpace(*data);
    } else if (key_stdin) {
      // Takes one line from the same reader as the questions. Without --engine, the first input
      // line is therefore the engine and the second the key.
      std::string line;
      in.ReadLine(line);
      new_key = base::TrimSpace(line);
    } else {
      Print(base::Sprintf("Paste your %s API key (it is not shown as you type)%s:\n", shownName(engine),
                          already ? ", or press Enter to keep the one already found" : ""));
      new_key = askSecret(in);
    }
    // An empty key, also from a blank key file, is accepted only if one was already configured.
    // new_key then stays empty, and the saving steps below leave the key file and its setting as
    // they are.
    if (new_key.empty() && !already) return base::Fail(base::Sprintf("no %s key given", shownName(engine)));
    if (!new_key.empty()) *have = new_key;
  }
  Print(base::Sprintf("Checking %s with one short synthesis...\n", engine));
  if (auto st = checkVoice(trial, "Hello. This is Pellora, and this is how I'll sound."); !st) {
    Print(base::Sprintf("That did not work: %v\n", st.error()));
    if (!save_anyway)
      return base::Fail("nothing was saved; fix that and run `pellora setup` again (or add --save-anyway)");
    Print("Saving it anyway, as asked. Briefings will wait until it works.\n");
  }
  std::string key_path;
  if (!new_key.empty()) {
    key_path = base::Join({loaded->StateDir, engine + ".key"});
    std::string setting = engine + "_key_file";
    std::string configured = engine == "openai" ? loaded->OpenAIKeyFile : engine == "gemini" ? loaded->GeminiKeyFile
                                                                                             : loaded->ElevenLabsKeyFile;
    // For openai the key goes to "openai.key" in the state folder. A configured openai_key_file
    // that names another path, or cannot be expanded, is erased so that it does not go on pointing
    // at the old key.
    if (!configured.empty()) {
      auto expanded = config::ExpandHome(configured);
      if (!expanded || *expanded != key_path) updates[setting] = std::nullopt;
    }
  }
  // The settings are edited first: a failed edit leaves no key file behind
  // that the settings do not name, and a failed key write undoes nothing.
  std::optional<std::string> old_config;
  // Read before the edit, so a failed key write can put back the exact bytes.
  if (auto data = base::ReadFile(loaded->ConfigPath)) old_config = *data;
  auto st = loaded->EditFile([&](json::Value& obj) {
    for (const auto& [k, v] : updates) {
      if (v) {
        obj[k] = *v;
      } else {
        obj.erase(k);
      }
    }
  });
  if (!st) return base::Fail(base::Errorf("saving the choice: %w", st.error()));
  if (!new_key.empty()) {
    if (auto w = config::WriteFileAtomic(key_path, new_key + "\n", 0600); !w) {
      // Put the settings back as they were.
      if (old_config) {
        (void)config::WriteFileAtomic(loaded->ConfigPath, *old_config, 0600);
      } else {
        (void)base::Remove(loaded->ConfigPath);
      }
      return base::Fail(base::Errorf("saving the key: %w", w.error()));
    }
    Print(base::Sprintf("Key saved to %s, readable only by you.\n", key_path));
  }
  Print(base::Sprintf(
      "Saved: Pellora speaks with %s. Restart the daemon to use it: on a Mac, launchctl kickstart -k "
      "gui/$(id -u)/%s; on Linux, systemctl --user restart pellora.\n",
      engine, "com.tolvo.pellora.daemon"));
  return {};
}

base::Status runSetup(const Args& args) {
  // Static, so a second call in the same process goes on with the same reader.
  static LineReader in(0);
  return runSetupFrom(args, in);
}

}  // namespace pellora::cmd
