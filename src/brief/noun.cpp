/*
 * Asks the model for one drawable noun that can stand for a project. NounInput::Compose builds the
 * user message from the folder name, the README and the taken nouns, ClaudeCLI::Noun sends it with
 * the fixed system prompt, and NounWithRetry wraps a NounPicker in timed attempts.
 */
#include "brief/noun.h"

#include "base/format.h"
#include "base/strings.h"
#include "brief/turn.h"

namespace pellora::brief {

namespace {

constexpr base::Duration kNounAttempt = base::seconds(20);
constexpr int kReadmeBudget = 4000;

}  // namespace

// The prompts test counts the parts separated by blank lines, six of them, and checks the closing
// words, so an edit here may need one there.
const std::string_view kNounSystemPrompt =
    "You choose a small emblem for a software project.\n"
    "\n"
    "The emblem is a single simple drawing, shown as a glowing line-art icon, used to recognise the project "
    "at a glance among several others. It does not need to explain the project. It needs to be memorable, "
    "distinct and easy to draw.\n"
    "\n"
    "Choose ONE concrete physical object with a clear, recognisable silhouette that fits the project: its "
    "purpose, its domain, or its name. Good answers look like: lighthouse, rocket, padlock, compass, beehive, "
    "anchor, lantern, hourglass, telescope, kite.\n"
    "\n"
    "Avoid abstractions, charts, arrows, letters, numbers, logos, brand names, text, people and faces, scenes, "
    "and anything that only makes sense as a diagram.\n"
    "\n"
    "If a list of nouns to avoid is given, your answer must not be any of them or a near synonym of one.\n"
    "\n"
    "Answer with the noun alone, one to three lowercase words, no article, no punctuation, no explanation.";

std::string NounInput::Compose() const {
  std::string out = base::Sprintf("Project folder name: %s\n\n", Project);
  // A README of white space alone counts as none, so the model is not shown an empty section.
  if (base::TrimSpace(Readme).empty()) {
    out += "It has no README, so go by the name.\n\n";
  } else {
    out += "The start of its README:\n" + clip(Readme, kReadmeBudget) + "\n\n";
  }
  if (!Avoid.empty()) {
    out += "Nouns to avoid, because other projects already use them: " + base::Join(Avoid, ", ") + "\n";
  }
  return out;
}

base::Result<std::string> ClaudeCLI::Noun(const base::Context& ctx, const NounInput& input) {
  return run(ctx, std::string(kNounSystemPrompt), input.Compose(), "shape noun");
}

RetryOutcome NounWithRetry(const base::Context& ctx, NounPicker& picker, const NounInput& input) {
  // The picker gets the attempt's own context, not ctx, so that the limit of each attempt reaches
  // the call.
  return withRetry(ctx, kNounAttempt, [&](const base::Context& attempt) { return picker.Noun(attempt, input); });
}

}  // namespace pellora::brief
