// The spoken mute commands: "mute sorrelby for twenty minutes", "silence
// everything from quorvane until tomorrow morning", "unmute them all",
// "what's muted?". A sentence the grammar takes is carried out with the
// mute operations and answered in one spoken sentence; anything else is
// declined so that the utterance goes on to its other handlers.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "config/config.h"
#include "daemon/attendance/attendance.h"
#include "daemon/attendance/mute_phrases.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/turn/backlog.h"
#include "harness/harness.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

constexpr std::size_t kMaxMuteWords = 12;
constexpr base::Duration kThisWindow = base::minutes(10);
// The longest "for <n> hours/minutes" a spoken mute takes; longer ones are
// not mute commands (and a count of up to nine digits would overflow the
// end time). "until I unmute it" has no end at all.
constexpr int kLongestMuteMinutes = 7 * 24 * 60;

// Removes the match of `re` at the end of `text` (re's own leading space
// included); true when it matched.
bool cutSuffix(std::string& text, const re2::RE2& re, std::string* group1 = nullptr, std::string* group2 = nullptr) {
  re2::StringPiece whole;
  re2::StringPiece groups[3];
  int n = std::min(re.NumberOfCapturingGroups() + 1, 3);
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, n)) return false;
  whole = groups[0];
  if (group1 && n > 1) *group1 = std::string(groups[1]);
  if (group2 && n > 2) *group2 = std::string(groups[2]);
  text.erase(static_cast<std::size_t>(whole.data() - text.data()));
  return true;
}

}  // namespace

std::string alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

int wordNumber(std::string_view word) {
  static const std::vector<std::string> ones = [] {
    std::vector<std::string> v{""};
    for (int i = 1; i <= 20; ++i) v.push_back(numberWord(i));
    return v;
  }();
  for (int i = 1; i <= 20; ++i) {
    if (word == ones[i]) return i;
  }
  for (int t = 2; t <= 9; ++t) {
    if (word == numberWord(t * 10)) return t * 10;
  }
  if (word == "a" || word == "an") return 1;
  if (word.empty() || word.size() > 9 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoi(std::string(word));
}

std::pair<std::string, bool> muteWords(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  s = base::ReplaceAll(base::ReplaceAll(s, "\xe2\x80\x99", "'"), "\xe2\x80\x98", "'");
  for (char& c : s) {
    if (std::string_view(".,!?;:\"").find(c) != std::string_view::npos) c = ' ';
  }
  s = base::Join(base::Fields(s), " ");
  const auto& fillers = tables().commandFillers;
  for (int i = 0; i < 3; ++i) {
    if (fillers) {
      re2::StringPiece rest(s);
      if (re2::RE2::Consume(&rest, *fillers)) s = std::string(rest);
    }
    s = base::TrimSpace(s);
    for (std::string_view lead : {"can you ", "could you "}) {
      if (s.starts_with(lead)) s = base::TrimSpace(s.substr(lead.size()));
    }
  }
  if (s.ends_with(" please")) s.resize(s.size() - 7);
  if (s.ends_with(" for me")) s.resize(s.size() - 7);
  s = base::TrimSpace(s);
  bool ok = !s.empty() && base::Fields(s).size() <= kMaxMuteWords;
  return {s, ok};
}

std::string muteKey(std::string_view target) {
  const re2::RE2& trim = *muteGrammar().trim;
  std::string s = base::TrimSpace(target);
  for (int i = 0; i < 3; ++i) {
    re2::RE2::GlobalReplace(&s, trim, "");
    s = base::TrimSpace(s);
  }
  std::vector<std::string> words = base::Fields(s);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (int n = wordNumber(words[i]); n > 0) words[i] = std::to_string(n);
  }
  return alnum(base::Join(words, " "));
}

bool nameMatches(std::string_view key, std::string_view name) {
  std::string n = alnum(base::ToLower(name));
  if (n.empty()) return false;
  return n == key || (key.size() >= 3 && n.starts_with(key));
}

std::vector<registry::Session> Daemon::muteTargets(const std::string& key) {
  std::vector<registry::Session> live = liveSessions();
  if (tables().muteThisWords.contains(key)) {
    auto ctx = spokenAbout();
    if (!ctx || ctx->Covered.size() != 1 || ctx->At.IsZero() || base::Time::Now().Sub(ctx->At) >= kThisWindow) return {};
    for (const auto& s : live) {
      if (s.SessionID == ctx->Covered[0].SessionID) return {s};
    }
    return {};
  }
  std::vector<registry::Session> byName, byProject, byPrefix;
  for (const auto& s : live) {
    if (s.Nested || s.SessionID == "pellora") continue;
    std::string nameKey = alnum(base::ToLower(s.Identity.name.empty() ? s.Project : s.Identity.name));
    std::string projectKey = alnum(base::ToLower(s.Project));
    if (nameKey == key) {
      byName.push_back(s);
    } else if (projectKey == key) {
      byProject.push_back(s);
    } else if (key.size() >= 3 && ((!nameKey.empty() && nameKey.starts_with(key)) ||
                                   (!projectKey.empty() && projectKey.starts_with(key)))) {
      byPrefix.push_back(s);
    }
  }
  if (!byName.empty()) return byName;
  if (!byProject.empty()) return byProject;
  return byPrefix;
}

std::pair<std::string, bool> Daemon::muteUtterance(const std::string& text) {
  auto [plain, usable] = muteWords(text);
  if (!usable) return {"", false};
  const mutePhrases& g = muteGrammar();
  std::string reply;
  std::string target;
  if (re2::RE2::FullMatch(plain, *g.asked)) {
    reply = mutedSummary();
    logf("mute: asked by voice what is muted: %s", reply);
  } else if (std::string group; re2::RE2::FullMatch(plain, *g.unmute, &group)) {
    target = base::TrimSpace(group);
    std::vector<muteRecord> lifted;
    if (target.empty() || tables().muteAllWords.contains(target)) {
      lifted = unmuteWhere([](const muteRecord&) { return true; }, "voice");
      if (lifted.empty()) {
        reply = "Nothing was muted.";
      } else {
        std::vector<std::string> names;
        for (const auto& r : lifted) names.push_back(r.Name);
        reply = "Unmuted " + walk::joinAnd(names) + ".";
      }
    } else {
      std::string key = muteKey(target);
      if (key.empty()) return {"", false};
      std::set<std::string> ids;
      for (const auto& s : muteTargets(key)) ids.insert(s.SessionID);
      lifted = unmuteWhere(
          [&](const muteRecord& r) {
            return std::any_of(r.SessionIDs.begin(), r.SessionIDs.end(), [&](const std::string& id) { return ids.contains(id); }) ||
                   nameMatches(key, r.Name) || nameMatches(key, r.Project);
          },
          "voice");
      if (lifted.empty()) {
        reply = harness::capitalise(target) + " wasn't muted.";
      } else {
        std::vector<std::string> names;
        int waiting = 0;
        for (const auto& r : lifted) {
          names.push_back(r.Name);
          waiting += mutedWaiting(r);
        }
        reply = "Unmuted " + walk::joinAnd(names) + ".";
        if (waiting > 0) reply += lifted.size() > 1 ? " What they said meanwhile is still waiting." : " What it said meanwhile is still waiting.";
      }
    }
  } else if (std::string all, rest; re2::RE2::FullMatch(plain, *g.mute, &all, &rest)) {
    bool everything = !all.empty();
    base::Time now = muting->now();
    base::Time until;
    std::string endWord = "unmuted";
    std::string duration;
    target = rest;
    for (int pass = 0; pass < 3; ++pass) {
      std::string count, unit;
      if (cutSuffix(target, *g.all)) {
        everything = true;
      } else if (cutSuffix(target, *g.forHour)) {
        until = now.Add(base::hours(1));
        endWord = "hour";
      } else if (cutSuffix(target, *g.forHalf)) {
        until = now.Add(base::minutes(30));
        endWord.clear();
        duration = "for half an hour";
      } else if (cutSuffix(target, *g.forMorning)) {
        until = nextMorning(now);
        endWord = "morning";
      } else if (cutSuffix(target, *g.forever)) {
        until = base::Time();
        endWord = "unmuted";
      } else if (cutSuffix(target, *g.forN, &count, &unit)) {
        int n = wordNumber(count);
        if (n <= 0) return {"", false};
        bool hours = unit.starts_with("hour");
        if (n > (hours ? kLongestMuteMinutes / 60 : kLongestMuteMinutes)) {
          logf("mute: heard %q, longer than a mute may be (a week); routing it", text);
          return {"", false};
        }
        std::string unitWord = std::string(hours ? "hour" : "minute") + (n == 1 ? "" : "s");
        until = now.Add((hours ? base::Duration(base::hours(1)) : base::Duration(base::minutes(1))) * n);
        endWord.clear();
        duration = "for " + numberWord(n) + " " + unitWord;
      }
    }
    std::string key = muteKey(target);
    if (key.empty()) return {"", false};
    std::vector<registry::Session> targets = muteTargets(key);
    if (targets.empty()) {
      logf("mute: heard %q, which names no live session; routing it", text);
      return {"", false};
    }
    std::vector<std::string> names;
    for (const auto& s : targets) {
      if (auto done = muteSession(s.SessionID, until, everything, "voice")) names.push_back(done->Name);
    }
    if (names.empty()) return {"", false};
    if (duration.empty()) {
      if (endWord == "hour") {
        duration = "for an hour";
      } else if (endWord == "morning") {
        muteRecord ending;
        ending.Until = until;
        duration = muteLeft(ending, now);
      } else {
        duration = "until you unmute it";
      }
    }
    if (names.size() > 1) duration = base::Replace(duration, "unmute it", "unmute them", 1);
    reply = "Muted " + walk::joinAnd(names) + " " + duration + ".";
    if (everything) {
      reply += names.size() == 1 ? " Questions too, so if it gets stuck waiting on you, you won't hear."
                                 : " Questions too, so if one gets stuck waiting on you, you won't hear.";
    } else {
      reply += names.size() == 1 ? " Its questions still get through." : " Their questions still get through.";
    }
  } else {
    return {"", false};
  }
  recordPellora("user_text", "", text, false);
  sayAsPellora(reply);
  return {reply, true};
}

}  // namespace pellora::daemon
