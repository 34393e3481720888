// Carrying a plan out: questions answered from the session's transcript in
// its own voice, instructions handed to the session's driver and followed
// until the transcript shows them, new sessions started, then one summary
// sentence; and the small steps the intake takes on a plan first.
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "brief/digest.h"
#include "brief/route.h"
#include "convo/turn.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/replies/confirm.h"
#include "daemon/replies/replies.h"
#include "daemon/routing/routing.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "voice/queue.h"
#include "voice/report.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// Carries out a routed plan and turns what happened into speech. executePlan walks the intents in
// order: a question goes through turnIDFor and turnBehind to one turn of a transcript and is
// answered aloud at once, while sends and starts yield clauses that are joined into one summary
// sentence. deliverIntent registers an arrival signal before it hands text to a driver, then waits
// on that signal. The free functions keep no state and serve routeUtterance, which calls
// executePlan with the routing lock held.
constexpr std::int64_t kLatestTurnBytes = 600'000;
// Allowance for a turn looked up by its ID, about thirteen times the one for the latest turn,
// since a turn asked for by ID may have others after it.
constexpr std::int64_t kTurnByIDBytes = 8'000'000;

// An ID shorter than eight characters comes back whole, because a start of 0 is within range even
// for an empty string.
std::string routeShortID(const std::string& id) { return id.substr(0, 8); }


}  // namespace

// Splits the persona's own replies from the rest, keeping the order of both. A blank reply still
// sets `any`, so the caller can tell "replied with nothing" from "no reply" and speak a stock
// sentence.
repliesTaken takeReplies(std::vector<brief::Intent> intents) {
  repliesTaken out;
  std::vector<std::string> texts;
  for (auto& in : intents) {
    if (in.Kind != "reply") {
      out.rest.push_back(std::move(in));
      continue;
    }
    out.any = true;
    if (std::string t = base::TrimSpace(in.Text); !t.empty()) texts.push_back(t);
  }
  out.text = base::Join(texts, " ");
  return out;
}

// Blank parts are skipped before joining, so callers can pass an answer that is still empty
// without getting stray blank lines.
std::string joinSpoken(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& t : texts) {
    if (std::string trimmed = base::TrimSpace(t); !trimmed.empty()) kept.push_back(trimmed);
  }
  return base::Join(kept, "\n\n");
}

// Rewrites a start into a send when a live session of the same project exists, comparing project
// names without regard to case. The intent is changed in place and keeps its text; without a live
// match it stays a start.
void sendRatherThanStart(std::vector<brief::Intent>& intents, const std::vector<brief::RouteCandidate>& candidates,
                         const std::string& utterance, const std::function<void(const std::string&)>& log) {
  // Words that ask for a new session outright leave the whole plan as it is.
  if (RE2::PartialMatch(utterance, *tables().newSessionWordsRe)) return;
  for (auto& in : intents) {
    if (in.Kind != "start" || in.Project.empty()) continue;
    const brief::RouteCandidate* best = nullptr;
    for (const auto& c : candidates) {
      if (!c.Live || !base::EqualFold(c.Project, in.Project)) continue;
      // LastActive is the time since the session was last seen, so the smallest value is the most
      // recent: 5 s beats 2 min. On a tie the earlier candidate stays.
      if (!best || c.LastActive < best->LastActive) best = &c;
    }
    if (!best) continue;
    log(base::Sprintf("routing: %q already has a running session (%s), so that is asked rather than a new one started",
                      in.Project, best->SessionID));
    in.Kind = "send";
    in.SessionID = best->SessionID;
    // The user did not name this session, so the send must not pass readBackNeeded on the strength
    // of a name.
    in.Named = false;
  }
}

// Returns whether the app was told, so that the caller can leave the session out of the final
// status and not show it twice.
bool notifyShowEarly(const utteranceExtras& extras, const std::string& session_id) {
  if (!extras.showNotifier) return false;
  extras.showNotifier(session_id);
  return true;
}

// Runs the intents one after another, so a slow delivery holds up the ones behind it.
// reportDropped is false for a confirmed plan, whose read-back has already named the parts left
// out.
utteranceResult Daemon::executePlan(const base::Context& ctx, const utteranceExtras& extras,
                                    const std::vector<brief::Intent>& intents,
                                    const std::vector<brief::RouteCandidate>& candidates, bool reportDropped) {
  const auto byID = candidatesByID(candidates);
  std::vector<std::string> answers, lines;
  if (reportDropped) {
    for (const auto& note : droppedNotes(brief::Plan{intents}, byID)) lines.push_back(note + ", so I left that part out");
  }
  for (const auto& in : intents) {
    // These are the parts droppedNotes speaks about; they have no settled target to act on.
    if (in.Ambiguous || !in.Undeliverable.empty()) continue;
    auto it = byID.find(in.SessionID);
    const brief::RouteCandidate target = it == byID.end() ? brief::RouteCandidate{} : it->second;
    if (in.Kind == "ask") {
      // answerFromTranscript speaks the answer itself, so it goes to `answers` and stays out of
      // the summary spoken below.
      answers.push_back(answerFromTranscript(ctx, in.Text, target));
    } else if (in.Kind == "send") {
      lines.push_back(deliverIntent(target, in.Text + extras.video, extras.images));
    } else if (in.Kind == "start") {
      protocol::StartSession req;
      req.project = in.Project;
      req.prompt = in.Text;
      req.harness = in.Harness;
      protocol::StartSessionStatus st = startSession(ctx, req);
      recordPellora("tool_result", "deliver", st.spoken, !st.ok);
      // The clause is joined with others and the full stop is added once at the end, so its own
      // has to go.
      lines.push_back(base::TrimSuffix(st.spoken, "."));
    }
  }
  // Only the summary is spoken here. It comes last in Spoken, after the answers that were already
  // said aloud.
  if (!lines.empty()) {
    std::string summary = capitalise(walk::joinWords(lines, "and")) + ".";
    sayAsPellora(summary);
    answers.push_back(summary);
  }
  utteranceResult result;
  result.Spoken = base::TrimSpace(base::Join(answers, "\n\n"));
  return result;
}

// Returns a clause that starts with the session's name and has no closing full stop, whether the
// delivery worked or not, because executePlan joins it with others. Each outcome is also recorded,
// with the error flag set when the message did not get through.
std::string Daemon::deliverIntent(const brief::RouteCandidate& candidate, const std::string& text,
                                  const std::vector<std::string>& images) {
  const std::string name = nameOf(candidate);
  // An id of the daemon's own for every delivery, so that two deliveries
  // never share an arrival wait.
  const std::string replyID = confirmations->newID();
  std::string target = resolveTarget(candidate.SessionID);
  // With no other target resolved, the session's own ID is used.
  if (target.empty()) target = candidate.SessionID;
  auto refused = [&](std::string sentence) {
    recordPellora("tool_result", "deliver", sentence, true);
    return sentence;
  };
  // Both IDs are checked, as the resolved target may differ from the session the plan names.
  if (std::string host = offlineHost({candidate.SessionID, target}); !host.empty()) {
    logf("routing: refused to send to %s, its machine %s is not linked", name, host);
    return refused(base::Sprintf("%s could not take it, it is on the %s, which is not connected", name, host));
  }
  harness::Driver& driver = driverFor(target);
  if (auto refusal = driver.ReplyRefusal(target); refusal.refuse) {
    logf("routing: refused to send to %s, it discards replies", name);
    return refused(base::Sprintf("%s could not take it, it was %s", name, refusal.reason));
  }
  // The wait is registered before the driver is called; an arrival reported during DeliverReply
  // would otherwise find nobody expecting it. The guard on the next line covers the failure
  // returns as well as the normal ones.
  base::Signal arrived = confirmations->expect(replyID);
  forgetOnReturn forget{*confirmations, replyID};
  if (auto st = driver.DeliverReply(target, replyID, text, images); !st) {
    logf("routing: sending to %s failed: %v", name, st.error());
    return refused(base::Sprintf("%s could not take it: %s", name, st.error().Message()));
  }
  // A driver that does not implement replyQueuer gives a null pointer here and goes on to the
  // wait. A queued message is taken up at the session's next turn, so waiting for it now could end
  // in a false "never took it".
  if (auto* queuer = dynamic_cast<replyQueuer*>(&driver)) {
    if (auto [queued, reason] = queuer->ReplyQueued(target, replyID); queued) {
      logf("routing: queued for %s (%s), %d bytes", name, routeShortID(target), text.size());
      recordPellora("tool_result", "deliver", name + " has it queued for its next turn", false);
      return name + " has it queued for its next turn";
    }
  }
  // Blocks for up to replyArrivalWait. The driver is told the outcome either way, and a timeout is
  // reported as a failure.
  if (arrived.WaitFor(replyArrivalWait)) {
    driver.NoteReplyOutcome(target, true);
    logf("routing: delivered to %s (%s), %d bytes", name, routeShortID(target), text.size());
    sessionSeen(target, "was sent an instruction");
    recordPellora("tool_result", "deliver", name + " has it", false);
    return name + " has it";
  }
  driver.NoteReplyOutcome(target, false);
  logf("routing: %s never took the message", name);
  recordPellora("tool_result", "deliver", name + " never took it", true);
  return name + " never took it";
}

// Every path returns the same words it speaks, failures included. Without an explainer Pellora
// speaks; from there on the sentences are in the session's voice.
std::string Daemon::answerFromTranscript(const base::Context& ctx, const std::string& question,
                                         const brief::RouteCandidate& candidate) {
  const std::string name = nameOf(candidate);
  if (!explainer) {
    std::string said = base::Sprintf("I cannot look into %s right now.", name);
    sayAsPellora(said);
    return said;
  }
  auto turn = turnBehind(candidate);
  if (!turn) {
    std::string said = base::Sprintf("I could not find the record of that turn from %s.", name);
    sayAsSession(said, candidate);
    return said;
  }
  brief::ExplainInput input;
  input.Session = candidate.Name;
  input.Project = candidate.Project;
  input.Briefing = candidate.Briefing;
  input.Question = question;
  input.Turn = *turn;
  brief::RetryOutcome out = brief::ExplainWithRetry(ctx, *explainer, input);
  if (out.err) {
    logf("routing: explaining %s failed after %d attempts: %v", name, out.attempts, *out.err);
    std::string said = base::Sprintf("I could not work out an answer about %s.", name);
    sayAsSession(said, candidate);
    return said;
  }
  logf("routing: answered a question about %s from the transcript in %s", name, voice::roundToMillisecond(out.elapsed));
  sayAsSession(out.text, candidate);
  return out.text;
}

// Gives nothing when the session is not registered, has no transcript path, or the turn is not
// found; the caller then says that the record is missing.
std::optional<brief::Turn> Daemon::turnBehind(const brief::RouteCandidate& candidate) {
  auto s = reg->Get(candidate.SessionID);
  if (!s || s->TranscriptPath.empty()) return std::nullopt;
  const convo::Parser parse = harnesses->ParserFor(s->TranscriptPath);
  const std::string turnID = turnIDFor(candidate.SessionID);
  // An empty ID means no particular turn is known, so the latest one is read.
  convo::TurnRead read = turnID.empty() ? convo::ReadTurn(parse, s->TranscriptPath, kLatestTurnBytes)
                                        : convo::ReadTurnAt(parse, s->TranscriptPath, turnID, kTurnByIDBytes);
  if (!read.found) return std::nullopt;
  brief::Turn turn;
  turn.Ask = read.turn.Ask;
  turn.Answer = read.turn.Answer;
  turn.Did = read.turn.Did;
  turn.Failed = read.turn.Failed;
  return turn;
}

// Prefers the turn that was last spoken about, so that a question refers to what the user heard
// even if the session has answered again since. Next comes the session's last answer, and an empty
// string if there is neither.
std::string Daemon::turnIDFor(const std::string& session_id) {
  if (auto spoken = spokenAbout()) {
    for (const auto& c : spoken->Covered) {
      if (c.SessionID == session_id) return c.TurnID;
    }
  }
  if (auto s = reg->Get(session_id); s && s->LastAnswer) return s->LastAnswer->turn_id;
  return "";
}

// Two kinds of failure get a sentence that is spoken and also returned as the error. Others are
// recorded and returned unchanged, without being spoken.
utteranceResult Daemon::routingFailed(const base::Error& err) {
  utteranceResult result;
  if (brief::IsNotCandidate(err)) {
    logf("routing: gave up on an invented session: %v", err);
    const std::string said = "I couldn't tell which session you meant. Try saying its name again.";
    recordPellora("tool_result", "route", said, true);
    sayAsPellora(said);
    result.Err = base::Error(said);
  } else if (brief::IsModelFailure(err)) {
    const std::string said = "I couldn't reach the model just now. Try again in a moment.";
    recordPellora("tool_result", "route", said, true);
    sayAsPellora(said);
    result.Err = base::Error(said);
  } else {
    recordPellora("tool_result", "route", "Could not route that: " + err.Message(), true);
    result.Err = err;
  }
  return result;
}

}  // namespace pellora::daemon
