// The session tools of the voice call (list_sessions, whats_waiting,
// session_detail) and the lookup of a session by the name the model heard.
// Agents' own words reach the model only through quotedAgentText, so a turn
// cannot pose as the daemon's notes.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "backlog/store.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// How many briefings an answer quotes, and how many steps of a turn.
constexpr std::size_t kCallBriefings = 6;
constexpr std::size_t kCallSteps = 25;

// An empty harness counts as Claude Code, and a name not listed here passes through unchanged, so
// "gemini" is spoken as "gemini".
std::string harnessWords(const std::string& harness) {
  if (harness.empty() || harness == "claude") return "Claude Code";
  if (harness == "codex") return "Codex";
  if (harness == "agy" || harness == "antigravity") return "Antigravity";
  return harness;
}

// An agent's text as the model is handed it: without the daemon's note
// marker, clipped to `n` bytes.
std::string agentClip(std::string_view text, std::size_t n) { return openaiClip(quotedAgentText(text), n); }

// Newest first, keeping the given order among equal times.
void newestFirst(std::vector<protocol::BacklogItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const protocol::BacklogItem& a, const protocol::BacklogItem& b) { return a.ts.After(b.ts); });
}

// Whether one normalised name holds the other (an empty one holds nothing).
bool partlyNames(const std::string& name, const std::string& said) {
  // The emptiness check matters because every string contains the empty one: without it a session
  // with no project would partly match whatever was said. `said` is not checked here, so the
  // caller must rule out an empty one first, as openaiFind does.
  return !name.empty() && (base::Contains(name, said) || base::Contains(said, name));
}

std::vector<std::string> labelsOf(const std::vector<brief::RouteCandidate>& candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(openaiLabel(c));
  return out;
}

// Errors are plain objects, so a caller can hang more members on one, as openaiNotFound does with
// its list of names.
json::Value callError(const std::string& sentence) {
  json::Value out = json::Value::object();
  out["error"] = sentence;
  return out;
}

}  // namespace

// Name, harness, state and can_send_to are written even when empty or false. The other members
// vanish when empty or zero, so openaiLineOf leaves a field at its default to drop it from the
// row.
void to_json(json::Value& j, const openaiSessionLine& v) {
  json::Writer w(j);
  w.Always("name", v.Name);
  w.OmitEmpty("project", v.Project);
  w.Always("harness", v.Harness);
  w.OmitEmpty("machine", v.Machine);
  w.Always("state", v.State);
  w.OmitEmpty("needs_you", v.NeedsYou);
  w.OmitEmpty("doing_now", v.DoingNow);
  w.OmitEmpty("last_answer", v.LastAnswer);
  w.OmitEmpty("last_answer_ago", v.LastAgo);
  w.OmitEmpty("subagents_running", v.Subagents);
  w.Always("can_send_to", v.CanSendTo);
}

openaiSessionLine openaiLineOf(const protocol::SessionView& view, base::Time now) {
  openaiSessionLine line;
  line.Name = view.identity.name.empty() ? view.project : view.identity.name;
  // A nameless session already goes by its project, so the project is set only when it adds
  // something: name "" with project "api" gives just the name "api".
  if (view.project != line.Name) line.Project = view.project;
  line.Harness = harnessWords(view.harness);
  line.Machine = view.host;
  line.State = view.state.empty() ? "unknown" : view.state == "blocked" ? "needs you" : view.state;
  if (view.waiting) line.NeedsYou = openaiWaitWords(*view.waiting, now);
  // The tool is reported only while the session works, since a blocked or idle view can still
  // carry its last activity. With neither tool nor detail the joined text is a lone space, which
  // the clip reduces to nothing, and the member is dropped.
  if (view.state == "working") {
    line.DoingNow = openaiClip(quotedAgentText(view.activity.tool + " " + view.activity.tool_detail), 160);
  }
  // An answer whose time was never set still gives its text; openaiAgo then returns "" and only
  // the age is left out.
  if (view.last_answer) {
    line.LastAnswer = agentClip(view.last_answer->spoken, 700);
    line.LastAgo = openaiAgo(view.last_answer->ts, now);
  }
  line.Subagents = static_cast<std::int64_t>(view.subagents.size());
  line.CanSendTo = view.can_reply;
  return line;
}

// Builds the phrase from the kind, whatever details are present, and the age at the end. Each
// detail is optional, so a bare permission wait still reads "a permission prompt, waiting 2 hours
// ago".
std::string openaiWaitWords(const protocol::Waiting& waiting, base::Time now) {
  const std::string since = ", waiting " + openaiAgo(waiting.since, now);
  if (waiting.kind == "question") {
    std::string words = "a question";
    // Only the first question of a prompt is put into words. Both checks are needed before
    // front(): the prompt may be unset, or set with an empty list.
    if (waiting.question && !waiting.question->questions.empty()) {
      const protocol::Question& q = waiting.question->questions.front();
      words += ": " + agentClip(q.question, 200);
      if (q.options && !q.options->empty()) {
        std::vector<std::string> labels;
        // Labels are the agent's words too, so each goes through quotedAgentText before the join.
        for (const auto& o : *q.options) labels.push_back(quotedAgentText(o.label));
        words += " (options: " + base::Join(labels, ", ") + ")";
      }
    }
    return words + since;
  }
  if (waiting.kind == "permission") {
    std::string words = "a permission prompt";
    if (!waiting.tool.empty()) words += " for " + waiting.tool;
    if (waiting.prompt && !waiting.prompt->description.empty()) {
      words += ": " + agentClip(waiting.prompt->description, 200);
    }
    return words + since;
  }
  if (waiting.kind == "peer_message") return "a message from another session, held for Tavi to approve" + since;
  // Any other kind is returned as its raw name, without an age.
  return waiting.kind;
}

std::string openaiAgo(base::Time moment, base::Time now) {
  // An unset moment has no age. The empty string lets to_json leave the member out.
  if (moment.IsZero()) return "";
  const base::Duration since = now.Sub(moment);
  // A moment later than `now` gives a negative duration and also lands here, so clocks slightly
  // apart never produce a negative age.
  if (since < base::seconds(60)) return "just now";
  if (since < base::hours(1)) {
    return base::Sprintf("%d minutes ago", std::chrono::duration_cast<base::minutes>(since).count());
  }
  const auto hours = std::chrono::duration_cast<base::hours>(since).count();
  // Hours run up to 47 and days begin at 2, so "1 days ago" cannot occur. Division drops the
  // remainder: 71 hours is still 2 days.
  if (since < base::hours(48)) return base::Sprintf("%d hours ago", hours);
  return base::Sprintf("%d days ago", hours / 24);
}

// Both sides of a comparison must go through this, as openaiFind does. Trimming comes first
// because the prefix and suffixes match only at the very ends: "  THE api 2 Session " becomes "the
// api 2 session", then "api 2", then "api2". A bare "the" survives, since the prefix includes a
// space.
std::string openaiNorm(std::string_view text) {
  std::string s = base::TrimSpace(base::ToLower(text));
  s = base::TrimPrefix(s, "the ");
  s = base::TrimSuffix(s, " session");
  s = base::TrimSuffix(s, " project");
  std::string out;
  // Bytes outside a-z and 0-9 are dropped, including those of accented letters, so a name made
  // only of such characters ends up empty.
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string openaiLabel(const brief::RouteCandidate& c) { return nameOf(c); }

// Sorts the candidates into three tiers, exact name, exact project and partial, and lets the best
// tier that has any decide alone. Several matches there are settled by recency, or, when `strict`,
// only by exactly one of them being live. On failure `labels` holds the names to offer instead.
openaiFound openaiFind(Daemon& d, const std::string& said, bool strict) {
  const std::string want = openaiNorm(said);
  const std::vector<brief::RouteCandidate> candidates = d.routeCandidates();
  openaiFound out;
  // A name with nothing left to match on names none of them: the model is
  // offered them all, as for a name that matches nothing.
  if (want.empty()) {
    out.labels = labelsOf(candidates);
    return out;
  }
  std::vector<brief::RouteCandidate> byName, byProject, partly;
  for (const auto& c : candidates) {
    const std::string name = openaiNorm(c.Name), project = openaiNorm(c.Project);
    if (name == want) {
      byName.push_back(c);
    } else if (project == want) {
      byProject.push_back(c);
    } else if (partlyNames(name, want) || partlyNames(project, want)) {
      partly.push_back(c);
    }
  }
  // A reference, so the sort below reorders the chosen tier itself. Lower tiers are ignored even
  // when this one is ambiguous.
  std::vector<brief::RouteCandidate>& matches = !byName.empty() ? byName : !byProject.empty() ? byProject : partly;
  if (matches.size() == 1) {
    out.candidate = matches.front();
    out.found = true;
    return out;
  }
  if (matches.empty()) {
    out.labels = labelsOf(candidates);
    return out;
  }
  if (strict) {
    const brief::RouteCandidate* live = nullptr;
    int lives = 0;
    // `lives` counts the live matches while `live` keeps the first. The pointer reaches into
    // `matches`, which must not change until it has been copied out.
    for (const auto& c : matches) {
      if (c.Live && lives++ == 0) live = &c;
    }
    if (lives == 1) {
      out.candidate = *live;
      out.found = true;
    } else {
      // With none or several live, only the matches are offered, not every session.
      out.labels = labelsOf(matches);
    }
    return out;
  }
  // LastActive is compared as an age, so ascending order puts the most recently active session
  // first.
  std::stable_sort(matches.begin(), matches.end(), [](const brief::RouteCandidate& a, const brief::RouteCandidate& b) {
    return a.LastActive < b.LastActive;
  });
  out.candidate = matches.front();
  out.found = true;
  return out;
}

json::Value openaiNotFound(const std::string& said, const std::vector<std::string>& labels) {
  // No labels means there were no candidates at all, because openaiFind offers every one of them
  // when nothing matches.
  if (labels.empty()) return callError(base::Sprintf("No session matches %q, and none are running.", said));
  json::Value out = callError(base::Sprintf("%q does not name exactly one session.", said));
  out["sessions"] = labels;
  return out;
}

json::Value openaiListSessions(Daemon& d) {
  std::vector<protocol::SessionView> views = d.sessionViews();
  std::stable_sort(views.begin(), views.end(), [](const protocol::SessionView& a, const protocol::SessionView& b) {
    return a.last_seen.After(b.last_seen);
  });
  const base::Time now = callNow(d);
  json::Value rows = json::Value::array();
  for (const auto& v : views) rows.push_back(json::ToValue(openaiLineOf(v, now)));
  json::Value out = json::Value::object();
  // Counted before the move below, which leaves `rows` without its contents.
  const std::size_t count = rows.size();
  out["sessions"] = std::move(rows);
  out["count"] = count;
  return out;
}

json::Value openaiWhatsWaiting(Daemon& d) {
  const base::Time now = callNow(d);
  // Made as an array up front, so with nobody waiting it is written as [] and not as null.
  json::Value needing = json::Value::array();
  for (const auto& v : d.sessionViews()) {
    if (!v.waiting) continue;
    const openaiSessionLine row = openaiLineOf(v, now);
    needing.push_back(json::Value{{"session", row.Name}, {"waiting_on", row.NeedsYou}});
  }
  std::vector<protocol::BacklogItem> unheard = d.backlog->Waiting();
  newestFirst(unheard);
  json::Value briefings = json::Value::array();
  for (std::size_t i = 0; i < unheard.size() && i < kCallBriefings; ++i) {
    const protocol::BacklogItem& b = unheard[i];
    briefings.push_back(json::Value{{"session", b.identity.name.empty() ? b.project : b.identity.name},
                                    {"briefing", agentClip(b.text, 500)},
                                    {"ago", openaiAgo(b.ts, now)}});
  }
  json::Value out = json::Value::object();
  // Has to be worked out before the two arrays are moved into the answer.
  const bool nothing = needing.empty() && briefings.empty();
  out["sessions_needing_you"] = std::move(needing);
  out["unheard_briefings"] = std::move(briefings);
  // The full number, not the number quoted: with eight unheard, six are listed and this says 8.
  out["unheard_count"] = unheard.size();
  if (nothing) out["summary"] = "Nothing is waiting for Tavi.";
  return out;
}

json::Value openaiSessionDetailIn(Daemon& d, const std::string& conversationID, const std::string& callID,
                                  const std::string& said) {
  // Not strict: when several sessions match equally, the most recently active one is described
  // rather than asking again.
  const openaiFound found = openaiFind(d, said, false);
  if (!found.found) return openaiNotFound(said, found.labels);
  const brief::RouteCandidate& c = found.candidate;
  const std::string label = openaiLabel(c);

  // Gathered before the turn is read, so the answer can still carry briefings when the turn cannot
  // be had.
  std::vector<protocol::BacklogItem> items = catchupDive(d, conversationID, callID, "session_detail", c.SessionID);
  newestFirst(items);
  const base::Time now = callNow(d);
  json::Value briefings = json::Value::array();
  for (std::size_t i = 0; i < items.size() && i < kCallBriefings; ++i) {
    briefings.push_back(json::Value{{"briefing", agentClip(items[i].text, 600)}, {"ago", openaiAgo(items[i].ts, now)}});
  }

  json::Value out = json::Value::object();
  out["session"] = label;
  const std::optional<brief::Turn> turn = d.turnBehind(c);
  if (!turn) {
    out["error"] = "Its last turn could not be read.";
    if (!briefings.empty()) out["briefings"] = std::move(briefings);
    return out;
  }
  json::Value steps = json::Value::array();
  std::size_t from = 0;
  // Keeps the end of a long turn. With 40 steps `from` is 15: the note counts 15 left out, steps
  // 16 to 40 follow, and the array holds 26 entries.
  if (turn->Did.size() > kCallSteps) {
    from = turn->Did.size() - kCallSteps;
    steps.push_back(base::Sprintf("(%d earlier steps left out)", from));
  }
  for (std::size_t i = from; i < turn->Did.size(); ++i) steps.push_back(base::TrimSpace(quotedAgentText(turn->Did[i])));
  out["was_asked"] = agentClip(turn->Ask, 800);
  out["steps"] = std::move(steps);
  out["signed_off"] = agentClip(turn->Answer, 1500);
  out["went_wrong"] = turn->Failed;
  out["last_briefed"] = agentClip(c.Briefing, 500);
  // Here the member stays and is null when there are no briefings, whereas the unreadable-turn
  // answer above omits it.
  out["briefings"] = briefings.empty() ? json::Value(nullptr) : std::move(briefings);
  return out;
}

}  // namespace pellora::daemon
