// Answering from the rollup by voice: the reply to a draft read back (send,
// change, keep, drop, ask again, or something else that abandons it), and
// a short utterance read as the choice of one of the asking briefing's
// answer buttons, by position, by the words of its label, or by a plain yes
// or no.
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/flows/rollup.h"
#include "daemon/routing/routing.h"
#include "daemon/walk/readback.h"

namespace pellora::daemon {

namespace {

// Lower case, the punctuation of speech (. , ! ? ; : ") made spaces, and
// the words joined by single spaces: how an utterance and a label are
// compared.
std::string optionWords(std::string_view text) {
  // Apostrophes and hyphens are left as they are. "Yes, ship it!" becomes "yes ship it".
  std::string s = base::ToLower(text);
  for (char& c : s) {
    if (std::string_view(".,!?;:\"").find(c) != std::string_view::npos) c = ' ';
  }
  return base::Join(base::Fields(s), " ");
}

// The true in the second place tells the caller that the utterance has been dealt with and needs
// no other reading.
std::pair<utteranceResult, bool> spokenReply(std::string said) {
  return {utteranceResult{std::move(said), false, std::nullopt, ""}, true};
}

}  // namespace

// Tries the position first, then the label's words, then, if `yesNo` allows it, a plain yes or no.
// Returns the option's id, or an empty string when nothing fits.
std::string matchOption(const std::string& text, const std::vector<protocol::BriefingOption>& options, bool yesNo) {
  if (options.empty()) return "";
  const std::string t = optionWords(actionText(text));
  if (t.empty()) return "";
  const Tables& tab = tables();
  std::string first, second;
  // The two captures are joined into one lookup key; one that took no part in the match adds
  // nothing.
  if (tab.optionOrdinalPattern && RE2::FullMatch(t, *tab.optionOrdinalPattern, &first, &second)) {
    const auto n = static_cast<int>(options.size());
    int position = 0;
    if (auto it = tab.optionOrdinals.find(first + second); it != tab.optionOrdinals.end()) position = it->second;
    // In the table, -1 stands for the last option: with three options it becomes 3 and picks index
    // 2. A position outside the list falls through to the labels.
    if (position == -1) position = n;
    if (position >= 1 && position <= n) return options[static_cast<std::size_t>(position - 1)].id;
  }
  // The spaces at both ends make the searches below match whole words only, so "go" is not found
  // in "going".
  const std::string said = " " + t + " ";
  const bool severalWords = t.find(' ') != std::string::npos;
  const protocol::BriefingOption* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& o : options) {
    const std::string l = optionWords(o.label);
    if (l.empty()) continue;
    // A label fits if it equals the utterance or occurs in it. The other way round, the utterance
    // may be part of a longer label, but only with two words or more, as a single word would fit
    // too easily.
    const bool matches = l == t || base::Contains(said, " " + l + " ") ||
                         (severalWords && base::Contains(" " + l + " ", said));
    // The longest fitting label wins, and the earlier one on a tie. With "ship" and "ship it
    // later", saying "ship it later" picks the second.
    if (matches && (!best || l.size() > bestLength)) {
      best = &o;
      bestLength = l.size();
    }
  }
  if (best) return best->id;
  if (!yesNo) return "";
  std::string reply = classifyReply(text);
  // A bare "no" counts as a no whatever `classifyReply` makes of it.
  if (base::EqualFold(base::TrimSpace(actionText(text)), "no")) reply = "no";
  if (reply != "go" && reply != "no") return "";
  for (const auto& o : options) {
    // A no takes the first option with a negative label, and a go the first whose label is not
    // negative.
    if (isNegative(o.label) == (reply == "no")) return o.id;
  }
  return "";
}

// Finds the briefing a spoken answer is meant for: the current one once some of it has been told,
// otherwise the nearest one before it.
std::string rollupHost::answerable() {
  auto f = flow.lock();
  if (!f) return "";
  auto [at, parts] = d.flowPlace(f);
  const protocol::FlowMark heardTo = d.flowMarkOf(f).first;
  const auto n = static_cast<std::int64_t>(parts.size());
  std::string candidate;
  if (at >= 0 && at < n && !parts[static_cast<std::size_t>(at)].Item.empty() &&
      (heardTo.part != at || heardTo.word > 0)) {
    candidate = parts[static_cast<std::size_t>(at)].Item;
  } else {
    for (std::int64_t i = std::min(at, n) - 1; i >= 0; --i) {
      if (!parts[static_cast<std::size_t>(i)].Item.empty()) {
        candidate = parts[static_cast<std::size_t>(i)].Item;
        break;
      }
    }
  }
  if (candidate.empty()) return "";
  auto [b, found] = itemAny(candidate);
  // If the briefing found has no options or is answered already, the search ends there and no
  // older one is tried.
  if (!found || b.options.empty() || answeredWith(candidate)) return "";
  return candidate;
}

// Reads the utterance as a reply to the draft last read back. A false second value leaves it to
// the caller to try other readings; this is so when no draft is being asked about or its time has
// run out.
std::pair<utteranceResult, bool> Daemon::rollupAnswerUtterance(const std::shared_ptr<rollupHost>& h,
                                                               const std::string& text) {
  std::string id;
  {
    std::lock_guard lock(h->answers.mu);
    if (!h->answers.asking.empty() && base::SteadyNow() - h->answers.askedAt < kRollupReadBackFor) {
      id = h->answers.asking;
    }
  }
  if (id.empty()) return {utteranceResult{}, false};
  const std::string t = actionText(text);
  if (t.empty()) return {utteranceResult{}, false};
  const Tables& tab = tables();
  protocol::FlowControl c;
  c.draft = id;
  std::string wording;
  // The patterns are tried from the top and the first full match decides. `classifyReply` comes
  // only after them, for replies that none of the patterns cover.
  if (RE2::FullMatch(t, *tab.walkEditRe, &wording)) {
    c.action = "edit";
    c.text = wording;
  } else if (RE2::FullMatch(t, *tab.walkLaterRe)) {
    c.action = "keep";
  } else if (RE2::FullMatch(t, *tab.walkPostRe)) {
    c.action = "post";
  } else if (RE2::FullMatch(t, *tab.walkDiscardRe) || base::EqualFold(t, "no")) {
    c.action = "discard";
  } else if (const std::string reply = classifyReply(text); reply == "go") {
    c.action = "post";
  } else if (reply == "no") {
    c.action = "discard";
  } else if (reply == "unclear") {
    recordPellora("user_text", "", text, false);
    const std::string said = "Say yes to send it, or no to drop it.";
    sayAsPellora(said);
    return spokenReply(said);
  } else {
    {
      // The lock was let go since the id was read, so the draft is dropped only if it is still a
      // draft, and the question cleared only if it is still about this one.
      std::lock_guard lock(h->answers.mu);
      for (const auto& a : h->answers.list) {
        if (a->id == id && a->state == "draft") a->state = "discarded";
      }
      if (h->answers.asking == id) h->answers.asking.clear();
    }
    logf("rollup: heard %q while answer %s was read back; not sent", text, id);
    if (auto f = h->flow.lock()) flows->broadcastFlow(f);
    // False on purpose: the draft is given up, but what was said may still be a command, which the
    // caller goes on to try.
    return {utteranceResult{}, false};
  }
  recordPellora("user_text", "", text, false);
  return spokenReply(rollupAnswerAction(c, "voice"));
}

// Nothing is recorded until an option has matched, so an utterance that is not a choice passes on
// with no trace left here.
std::pair<utteranceResult, bool> Daemon::rollupChoiceUtterance(const std::shared_ptr<rollupHost>& h,
                                                               const std::string& text) {
  const std::string id = h->answerable();
  if (id.empty()) return {utteranceResult{}, false};
  auto [b, found] = h->itemAny(id);
  if (!found) return {utteranceResult{}, false};
  bool yesNo = false;
  {
    std::lock_guard lock(mu);
    // While there is a plan, a bare yes or no is not taken as picking an option; positions and
    // label words still are.
    yesNo = !plan;
  }
  const std::string option = matchOption(text, b.options, yesNo);
  if (option.empty()) return {utteranceResult{}, false};
  recordPellora("user_text", "", text, false);
  return spokenReply(chooseAnswer(h, id, option, "", "voice"));
}

}  // namespace pellora::daemon
