// Spoken answers to a walkthrough's drafts: yes, no, later or new words
// for the draft read back, and the spoken draft commands at the line on
// screen (flag this, make an issue, ask the session, remember this, looks
// good to me, post them all). A claimed utterance becomes a draft action
// "by voice"; anything else goes on to the router.
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/readback.h"
#include "daemon/walk/walk.h"

namespace pellora::daemon {

namespace {

bool matches(const Pattern& re, const std::string& t) { return re && RE2::FullMatch(t, *re); }

// The first group of `re` in `t`, when it matches.
std::optional<std::string> group1(const Pattern& re, const std::string& t) {
  std::string g;
  if (!re || !RE2::FullMatch(t, *re, &g)) return std::nullopt;
  return g;
}

// An action for the walkthrough, as the spoken answers raise it.
protocol::FlowControl action(const std::string& name, const std::string& draft, const std::string& text) {
  protocol::FlowControl c;
  c.action = name;
  c.draft = draft;
  c.text = text;
  return c;
}

}  // namespace

std::pair<utteranceResult, bool> Daemon::walkActionUtterance(const base::Context&, const std::string& text) {
  auto [h, f] = lastWalk(*this);
  if (!h || !f) return {utteranceResult{}, false};
  const std::string t = actionText(text);
  if (t.empty()) return {utteranceResult{}, false};
  const Tables& tab = tables();

  std::string asked, askedKind;
  if (std::shared_ptr<walkDraft> draft = h->acts->answerable()) {
    std::lock_guard lock(h->acts->mu);
    asked = draft->id;
    askedKind = draft->kind;
  }

  std::optional<protocol::FlowControl> act;
  bool commands = asked.empty();
  if (!asked.empty()) {
    if (auto words = group1(tab.walkEditRe, t)) {
      act = action("edit", asked, *words);
    } else if (matches(tab.walkLaterRe, t)) {
      act = action("keep", asked, "");
    } else if (matches(tab.walkPostAllRe, t)) {
      commands = true;  // not an answer to this draft
    } else if (matches(tab.walkPostRe, t) &&
               !(base::HasPrefix(base::ToLower(t), "approve") && askedKind != "approve")) {
      act = action("post", asked, "");
    } else if (matches(tab.walkDiscardRe, t) || base::EqualFold(t, "no")) {
      act = action("discard", asked, "");
    } else {
      const std::string reply = classifyReply(text);
      if (reply == "go") {
        act = action("post", asked, "");
      } else if (reply == "no") {
        act = action("discard", asked, "");
      } else if (reply == "unclear") {
        recordPellora("user_text", "", text, false);
        const std::string said = "Say yes to post it, no to drop it, or later to keep it.";
        sayAsPellora(said);
        return {utteranceResult{said, false, std::nullopt, ""}, true};
      } else {
        commands = true;
      }
    }
  }
  if (!act && commands) {
    std::string g1, g2;
    if (matches(tab.walkPostAllRe, t)) {
      act = action("post_all", "", "");
    } else if (matches(tab.walkApproveRe, t) && isPR(*h)) {
      act = action("approve", "", "");
    } else if (auto words = group1(tab.walkIssueRe, t)) {
      act = action("issue", "", *words);
    } else if (tab.walkRememberRe && RE2::FullMatch(t, *tab.walkRememberRe, &g1, &g2)) {
      act = action("remember", "", g1 + g2);
    } else if (auto request = group1(tab.walkAskRe, t)) {
      act = action("ask_session", "", *request);
    } else if (auto comment = group1(tab.walkFlagRe, t);
               comment && (base::HasPrefix(base::ToLower(t), "flag") || isPR(*h))) {
      act = action("flag", "", base::TrimSpace(*comment));
    }
  }
  if (!act) {
    if (asked.empty()) return {utteranceResult{}, false};
    {
      std::lock_guard lock(h->acts->mu);
      if (h->acts->asking == asked) h->acts->asking.clear();
    }
    logf("walk: heard %q while draft %s was asked about; it is kept, not posted", text, asked);
    flows->broadcastFlow(f);
    return {utteranceResult{}, false};
  }
  recordPellora("user_text", "", text, false);
  const std::string said = walkAction(*act, "voice");
  return {utteranceResult{said, false, std::nullopt, ""}, true};
}

}  // namespace pellora::daemon
