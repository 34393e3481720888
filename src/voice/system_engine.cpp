/*
 * Speaks text and lists voices by running the `say` program as a child process. FindSystem looks
 * the program up once and hands its path to the engine, which starts a new process for each spoken
 * text. A voice listing is parsed line by line, and later calls get the stored list instead of a
 * new process.
 */
#include "voice/system_engine.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace pellora::voice {
namespace {

// One line of `say -v ?`: the name (the shortest text before two or more
// blanks), then its locale, such as "Daniel              en_GB    # Hello".
const RE2& voiceLine() {
  static const RE2 pattern(R"(^(.+?)\s{2,}([a-z]{2}_[A-Z]{2}))");
  return pattern;
}

}  // namespace

std::string System::Name() const { return "system"; }

base::Status System::Speak(const base::Context& ctx, const std::string& text, const std::string& voice) {
  if (base::TrimSpace(text).empty()) return {};
  base::RunOptions run;
  run.args = {command};
  if (!voice.empty()) {
    run.args.push_back("-v");
    run.args.push_back(voice);
  }
  // Ends the options, so a text that starts with "-" is spoken and not read as a flag.
  run.args.push_back("--");
  run.args.push_back(text);
  run.ctx = ctx;
  run.check_exit = true;
  if (auto ran = base::Run(run); !ran) return base::Fail(base::Errorf("say: %w", ran.error()));
  return {};
}

base::Result<std::vector<std::string>> System::Voices(const base::Context& ctx) {
  {
    // Held only for the look at the list, not while `say` runs; two first callers may therefore
    // both run a listing, and the later one to finish replaces the stored list.
    std::lock_guard lock(mu);
    if (!voices.empty()) return voices;
  }
  base::RunOptions run;
  run.args = {command, "-v", "?"};
  run.ctx = ctx;
  run.check_exit = true;
  auto ran = base::Run(run);
  if (!ran) return base::Fail(base::Errorf("listing voices: %w", ran.error()));

  std::vector<std::string> names;
  for (const std::string& line : base::Split(ran->stdout_text, "\n")) {
    std::string name;
    std::string locale;
    // Lines without a name and a locale, such as blank ones, are skipped and do not fail the
    // listing.
    if (!RE2::PartialMatch(line, voiceLine(), &name, &locale)) continue;
    if (!base::HasPrefix(locale, "en_")) continue;
    names.push_back(base::TrimSpace(name));
  }
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu);
  voices = names;
  return names;
}

std::shared_ptr<System> FindSystem() {
  auto found = base::LookPath("say");
  if (!found) return nullptr;
  return std::make_shared<System>(*found);
}

}  // namespace pellora::voice
