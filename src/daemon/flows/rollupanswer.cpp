// What the rollup tells in words: the answer to a question put while it
// plays, grounded only in the briefings told so far, and its plan described
// for the routing model.
#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/scenes/scenes.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

std::pair<flowAnswer, base::Status> rollupHost::answer(const base::Context& ctx, const flowQuestion& question,
                                                       const std::vector<flowPart>& parts) {
  std::string told;
  for (const flowPart& p : parts) {
    if (p.Item.empty()) continue;
    std::lock_guard lock(mu);
    auto it = items.find(p.Item);
    if (it == items.end()) continue;
    told += base::Sprintf("%s said: %s", itemLabel(it->second), it->second.text) + "\n\n";
  }
  flowAnswer out;
  if (told.empty() || base::TrimSpace(question.Text).empty()) {
    out.Say = kRollupNothingToAnswer;
    return {out, {}};
  }
  const std::string prompt =
      "These are briefings from coding sessions that were just played to the person:\n\n" + told + "They asked: \"" +
      question.Text + "\"\n\n" +
      "Answer in at most two short spoken sentences, using only what the "
      "briefings say. If they do not say, say so plainly. Reply with the answer only.";
  auto reply = askModel(d, ctx, prompt);
  if (!reply) {
    out.Say = "I couldn't work that out just now.";
    return {out, base::Fail(reply.error())};
  }
  out.Say = base::TrimSpace(*reply);
  return {out, {}};
}

std::string rollupHost::describe() {
  std::string out = "The briefings in it, in the order planned:\n";
  std::lock_guard lock(mu);
  for (const std::string& id : order) {
    auto it = items.find(id);
    if (it == items.end()) continue;
    const protocol::BacklogItem& b = it->second;
    const char* state = heard.count(id)    ? "heard"
                        : later.count(id)  ? "left for later"
                        : summed.count(id) ? "summed up with its session's others, still waiting"
                                           : "waiting";
    std::string gist = base::TrimSpace(b.gist);
    std::string summary = gist.empty() ? firstWords(b.text, 12) : gist;
    out += base::Sprintf("- [%s] %s, a %s: %s (%s)\n", id, itemLabel(b), kindOf(b), summary, state);
    if (!b.options.empty()) {
      std::vector<std::string> answers;
      for (const auto& o : b.options) answers.push_back(base::Sprintf("[%s] %s", o.id, o.label));
      out += base::Sprintf("  It asks; its answers: %s\n", base::Join(answers, "; "));
    }
  }
  return out;
}

// Draft actions are not taken yet.
std::string Daemon::rollupAnswerAction(const protocol::FlowControl&, const std::string&) { return ""; }

std::string Daemon::chooseAnswer(const std::shared_ptr<rollupHost>&, const std::string&, const std::string&,
                                 const std::string&, const std::string&) {
  return "";
}

}  // namespace pellora::daemon
