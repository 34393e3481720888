// The plugin builder: a model writes a draft plugin for a request in the
// user's words, through the claude command line; each answer is written into
// the draft's directory and checked as the store will check it, and the
// model is asked again with the problems until a draft passes or the
// attempts run out. A Builder holds only settings: builds may run at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "plugin/manifest.h"
#include "plugin/store.h"

namespace pellora::plugin {

struct Attempt {
  double Seconds = 0;
  std::vector<std::string> Errors;
};

struct BuildResult {
  std::string DraftID;            // empty when no attempt passed
  std::optional<Plugin> plugin;   // the checked draft (not serialised)
  std::vector<Attempt> Attempts;
  double Seconds = 0;
};

void to_json(json::Value& j, const Attempt& v);
void to_json(json::Value& j, const BuildResult& v);

struct BuildOutcome {
  BuildResult result;
  base::Status status;
};

struct Builder {
  plugin::Store Store;
  std::string Claude;  // empty: "claude"
  std::string Model;   // empty: the command line's default
  int Attempts = 0;    // 0: 4; below 0: none
  std::function<void(const std::string&)> Logf;

  BuildOutcome Build(const base::Context& ctx, std::string_view request, std::string_view context) const;
  std::string prompt(std::string_view request, std::string_view context) const;
  base::Result<std::string> ask(const base::Context& ctx, const std::string& prompt) const;
};

// "show-me-recent-commits-41917": the request as a slug, and the Unix
// seconds modulo 100000.
std::string draftID(std::string_view request, base::Time now);
// The environment without the zellij and Claude Code variables.
std::vector<std::string> scrubbed(const std::vector<std::string>& env);
// Writes the files of a model's answer into a fresh draft directory; the
// problems found (none: the draft is on disk).
std::vector<std::string> writeDraft(const std::string& dir, std::string_view answer);
// Whether main.py parses as Python; at most one problem.
std::vector<std::string> pythonParses(const std::string& path);
// The builder's system prompt.
std::string_view builderSystemPrompt();

}  // namespace pellora::plugin
