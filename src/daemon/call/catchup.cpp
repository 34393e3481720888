// The voice-call broker's catch-up as far as the attention moments ask it:
// the headline of one session's share of what waits, and the time the last
// live call ended.
#include "base/crypto.h"
#include "base/strings.h"
#include <nlohmann/json.hpp>

#include "daemon/call/call.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

namespace {

// Urgency of a briefing in a catch-up: 0 is a waiting prompt.
int catchupTier(const std::string& kind, bool needsInput) {
  if (kind == "decision" || kind == "question") return 1;
  if (kind == "snag") return 2;
  if (kind == "done") return 4;
  if (kind == "progress") return 5;
  return needsInput ? 3 : 4;
}

std::string waitText(const protocol::Waiting& w) {
  if (w.kind == "question" && w.question && !w.question->questions.empty()) return w.question->questions[0].question;
  if (w.prompt && !w.prompt->description.empty()) return w.prompt->description;
  if (!w.tool.empty()) return "to run " + w.tool;
  return "";
}

}  // namespace

std::string firstSentence(std::string_view text) {
  std::string joined = base::Join(base::Fields(text), " ");
  auto at = joined.find_first_of(".!?");
  if (at == std::string::npos || at == 0 || at + 1 == joined.size()) return joined;
  return joined.substr(0, at + 1);
}

std::string clipWords(std::string_view text, int n) {
  std::vector<std::string> words = base::Fields(text);
  if (static_cast<int>(words.size()) <= n) return base::Join(words, " ");
  words.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::string out = base::Join(words, " ");
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':')) out.pop_back();
  return out + "\u2026";
}

std::pair<catchupHeadline, bool> Daemon::catchupHeadlineOf(const catchupConfig& settings, const catchupGroup& g) {
  catchupHeadline h;
  h.Session = g.name.empty() ? "a session" : g.name;
  struct cand {
    int tier;
    base::Time at;
    std::string text;
  };
  std::vector<cand> all;
  if (g.waiting && !g.waiting->kind.empty()) all.push_back({0, g.waiting->since, waitText(*g.waiting)});
  for (const auto& it : g.items) {
    std::string text = it.gist;
    if (text.empty()) text = firstSentence(base::TrimSpace(it.short_).empty() ? it.text : it.short_);
    all.push_back({catchupTier(it.kind, it.needs_input), it.ts, text});
  }
  if (all.empty()) return {h, false};
  const cand* best = &all[0];
  for (const auto& c : all) {
    if (c.tier < best->tier || (c.tier == best->tier && c.at.After(best->at))) best = &c;
  }
  h.tier = best->tier;
  h.at = best->at;
  h.Headline = clipWords(best->text, static_cast<int>(settings.HeadlineWords));
  return {h, true};
}

void to_json(json::Value& j, const catchupHeadline& v) {
  j = json::Value{{"session", v.Session}, {"what", v.What}, {"headline", v.Headline}};
}

json::Value whatsNew(Daemon&, const std::string&, const std::string&) {
  return json::Value{{"error", "no tool called whats_new"}};
}

base::Time Daemon::lastCallEnded() {
  std::lock_guard lock(catchup->mu);
  return catchup->lastCallEnded;
}

void Daemon::catchupCallEnded() {
  std::lock_guard lock(catchup->mu);
  catchup->lastCallEnded = base::Time::Now();
}

std::string randomHex(std::size_t n) {
  auto token = base::RandomHexToken(n);
  return token ? *token : std::string(2 * n, '0');
}

}  // namespace pellora::daemon
