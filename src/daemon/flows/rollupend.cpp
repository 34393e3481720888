// The rollup's end (held pushes released), its spoken replies, and the end
// when a line cannot be made into speech.
#include <re2/re2.h>

#include "backlog/store.h"
#include "base/format.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// The longest reply the grammars spell: "catch me up on the rest of them".
// The yes and no grammars have no phrase past three words, so this limit
// serves all three.
constexpr int kReplyWords = 8;

}  // namespace

void rollupHost::flowEnded(const std::string& state) {
  std::vector<push::Alert> held;
  bool left = false;
  {
    std::lock_guard lock(mu);
    if (joined) {
      for (const auto& [id, alert] : *joined) {
        if (!heard.contains(id)) held.push_back(alert);
      }
      joined->clear();  // a held alert is considered once
    }
    left = audienceLeft;
  }
  // Only a rollup nobody was left to hear owes its late arrivals a push.
  if (state != kFlowStopped || !left || !d.backlog) return;
  for (const push::Alert& alert : held) {
    if (!d.waitingItem(alert.ItemID).second) continue;
    d.logf("rollup: %s joined the rollup and was never heard; pushed now", alert.ItemID);
    d.pushBriefing(alert);
  }
}

rollupReply rollupReplyTo(std::string_view text) {
  // Each grammar is tried on the words as said and again with the leading
  // fillers cut: "okay" and "please" are yes, not fillers, at a hold.
  const std::string forms[] = {spokenCommand(text, false, kReplyWords), spokenCommand(text, true, kReplyWords)};
  auto said = [&forms](const RE2& grammar) {
    for (const std::string& form : forms) {
      if (!form.empty() && RE2::FullMatch(form, grammar)) return true;
    }
    return false;
  };
  const Tables& t = tables();
  if (said(*t.rollupRestRe)) return rollupReply::rest;
  if (said(*t.offerYesRe)) return rollupReply::yes;
  if (said(*t.offerNoRe)) return rollupReply::no;
  return rollupReply::none;
}

std::pair<utteranceResult, bool> Daemon::rollupVoice(const base::Context&, const std::string& text,
                                                     const clientRef& client) {
  const std::pair<utteranceResult, bool> notTaken{utteranceResult{}, false};
  if (!backlog) return notTaken;
  const rollupReply reply = rollupReplyTo(text);
  if (reply == rollupReply::none) return notTaken;
  if (reply == rollupReply::rest) {
    if (!hub || hub->rollupClients().first == 0) return notTaken;
    recordPellora("user_text", "", text, false);
    if (backlog->Waiting().empty()) {
      const std::string said = "Nothing's waiting.";
      sayAsPellora(said);
      return {utteranceResult{said, false, std::nullopt, ""}, true};
    }
    catchUpRest(utteranceClient(client), "voice");
    return {utteranceResult{}, true};
  }
  // Yes and no answer only a rollup standing at a hold.
  std::shared_ptr<rollupHost> host = openRollup();
  if (!host || !host->heldAtOffer()) return notTaken;
  recordPellora("user_text", "", text, false);
  if (reply == rollupReply::yes) {
    protocol::FlowControl resume;
    resume.action = "resume";
    return {utteranceResult{flows->flowControl(resume, "voice"), false, std::nullopt, ""}, true};
  }
  if (flowRef f = host->flow.lock()) flows->endFlow(f, kFlowStopped, "the rest declined by voice");
  return {utteranceResult{}, true};
}

void Daemon::rollupLineFailed(const std::string& id, const std::string& reason) {
  flowRef f;
  {
    std::lock_guard lock(flows->mu);
    auto it = flows->utter.find(id);
    if (it == flows->utter.end()) return;
    const flowUtter& u = *it->second;
    if (u.f != flows->cur || u.f->ended() || u.gen != u.f->gen || u.cancelled) return;
    f = u.f;
  }
  auto host = std::dynamic_pointer_cast<rollupHost>(f->host);
  if (f->kind != "rollup" || !host) return;
  const std::size_t n = backlog ? backlog->Waiting().size() : 0;
  flows->endFlow(f, kFlowStopped, "a line could not be made into speech: " + reason);
  // Written, not said: speech is what failed.
  const std::string left = n == 0 ? std::string("Nothing else is waiting.")
                                  : base::Sprintf("%s %s still waiting; they'll keep.",
                                                  capitalise(numberWord(static_cast<int>(n))), n == 1 ? "is" : "are");
  recordPellora("assistant_text", "", "My voice stopped working, so I stopped the briefings. " + left, false);
  sendNothingToPlay(host->asker, "speech is not working: " + reason);
}

}  // namespace pellora::daemon
