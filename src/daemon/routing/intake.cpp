// The two doors of an utterance (the app's `utterance` message and
// POST /utterance) and the one decision behind them: the fixed spoken
// commands first, then, one utterance at a time under `routing`, the held
// plan's yes or no, or the routing model's plan over the candidate sessions,
// taken apart into what the intake does itself and what is read back or
// carried out. Also the two inputs of the routing request: the candidates
// and the persona's recent conversation.
#include <cctype>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "brief/route.h"
#include "config/config.h"
#include "daemon/catchup/catchup.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/flows/steering.h"
#include "daemon/panes/projects.h"
#include "daemon/replies/replies.h"
#include "daemon/replies/uploads.h"
#include "daemon/routing/routing.h"
#include "daemon/speech/pellorafeed.h"
#include "daemon/walk/walk.h"
#include "json/record.h"
#include "net/server.h"
#include "protocol/actions.h"
#include "voice/report.h"

namespace pellora::daemon {

namespace {

// Takes an utterance from an app or from HTTP to a decision. Both doors trim and limit the text,
// then call handleUtterance, which tries the fixed commands and then locks `routing` for
// routeUtterance. That takes the held plan out of its slot, settles it if the words are a yes or a
// no, and otherwise asks the model for a new plan. The plan is worked down through one shrinking
// list, `rest`: shows, replies, catch-up, walkthrough and flow come out first, and what remains is
// read back and held, or executed.
constexpr int kRecentLines = 15;


// Labels a feed line for the model. Failed routing and failed delivery get labels of their own, so
// a deliver entry with is_error set reads "delivery failed"; an entry that fits no case keeps its
// raw kind.
std::string feedWho(const protocol::FeedEntry& e) {
  if (e.kind == "user_text") return "they said";
  if (e.kind == "assistant_text") return "Pellora said";
  if (e.tool == "route") return e.is_error ? "routing failed" : "routed";
  if (e.tool == "confirm") return "confirmation";
  if (e.tool == "deliver") return e.is_error ? "delivery failed" : "delivery";
  return e.kind;
}

// Takes the intents of one kind out of `rest`; the first of them, if any.
std::optional<brief::Intent> takeFirst(std::vector<brief::Intent>& rest, std::string_view kind) {
  std::optional<brief::Intent> first;
  std::vector<brief::Intent> kept;
  for (auto& in : rest) {
    if (in.Kind != kind) {
      kept.push_back(std::move(in));
    } else if (!first) {
      // Later intents of the same kind are neither kept nor returned, so one utterance leads to at
      // most one catch-up and one walkthrough.
      first = std::move(in);
    }
  }
  rest = std::move(kept);
  return first;
}

// Used for final results, refusals and the early show frame alike, so a frame may carry nothing
// but its ID, a session to show and the time.
protocol::UtteranceStatus statusOf(const std::string& id, const utteranceResult& r) {
  protocol::UtteranceStatus st;
  st.utterance_id = id;
  st.spoken = r.Spoken;
  st.awaiting_go = r.AwaitingGo;
  if (r.Err) st.error = r.Err->Message();
  st.show_session_id = r.ShowSessionID;
  st.ts = base::Time::Now();
  return st;
}

// Queues a status for one app without waiting; a full queue drops the
// frame, never the connection.
void queueStatus(const clientRef& client, const protocol::UtteranceStatus& st) {
  (void)client->send.TrySend(outbound::text(json::ToValue(st)));
}

}  // namespace

// Briefings and feed lines from agents reach the model too, so a target
// the model calls named on their word alone is read back all the same. The
// utterance is cut into words at anything but letters, digits, "-", "_"
// and "."; a key matches the keys of one word or of adjacent words run
// together ("alpha tools" names alpha-tools), so "test" is not named by
// "the tests" nor "web" by "cobweb".
bool utteranceNames(const std::string& utterance, const brief::RouteCandidate& c) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : utterance) {
    const unsigned char u = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up count as letters, which keeps UTF-8 characters outside ASCII in one
    // piece. The cast to unsigned char matters because std::isalnum is undefined for negative
    // values.
    if (u >= 0x80 || std::isalnum(u) || ch == '-' || ch == '_' || ch == '.') {
      word += ch;
    } else if (!word.empty()) {
      words.push_back(projectKey(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(projectKey(word));
  // Name, project and the last part of the working directory each count as a name for the session;
  // one match is enough.
  for (const std::string& name : {c.Name, c.Project, c.Cwd.empty() ? std::string() : base::Base(c.Cwd)}) {
    const std::string key = projectKey(name);
    // An empty key would say nothing about the session, and "." is no directory name a person
    // would speak.
    if (key.empty() || key == ".") continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string run;
      // Words are run together until they are as long as the key. With word keys "alpha" and
      // "tools" and the key "alphatools", the run is 5 characters, then 10, and matches; a run
      // that reaches the length without being equal gives way to the next starting word.
      for (std::size_t j = i; j < words.size() && run.size() < key.size(); ++j) {
        run += words[j];
        if (run == key) return true;
      }
    }
  }
  return false;
}

// Keeps the newest entries in their order. The window is cut before blank bodies are skipped, so
// fewer than `max` lines may come back.
std::vector<brief::FeedLine> pelloraFeedContext(const std::vector<protocol::FeedEntry>& entries, base::Time now,
                                                int max) {
  std::vector<brief::FeedLine> lines;
  if (max <= 0) return lines;
  // With 40 entries and a max of 15 this starts at index 25. The comparison comes first because
  // the sizes are unsigned and the subtraction would wrap on a short history.
  const std::size_t from = entries.size() > static_cast<std::size_t>(max) ? entries.size() - max : 0;
  for (std::size_t i = from; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string text = base::TrimSpace(e.body);
    if (text.empty()) continue;
    base::Duration ago{0};
    // A missing timestamp, or one later than `now`, counts as zero time ago, so an age is not
    // negative.
    if (!e.ts.IsZero() && now.Sub(e.ts) > base::Duration::zero()) ago = now.Sub(e.ts);
    lines.push_back(brief::FeedLine{ago, feedWho(e), std::move(text)});
  }
  return lines;
}

std::vector<brief::FeedLine> Daemon::recentPelloraFeed() {
  if (!pelloraFeed) return {};
  return pelloraFeedContext(pelloraFeed->history(), base::Time::Now(), kRecentLines);
}

// Copies the daemon's candidates into the form the router takes. Ages are measured against one
// `now`, so they can be compared with each other.
std::vector<brief::RouteCandidate> Daemon::routeCandidates() {
  const base::Time now = base::Time::Now();
  std::vector<brief::RouteCandidate> out;
  for (const auto& c : candidates()) {
    brief::RouteCandidate rc;
    rc.SessionID = c.SessionID;
    rc.Name = c.Name;
    rc.Project = c.Project;
    rc.Cwd = c.Cwd;
    rc.Briefing = c.Text;
    rc.InContext = c.InContext;
    rc.Live = c.Live;
    rc.NeedsInput = c.NeedsInput;
    // Stored as time since last seen, not as a point in time: smaller means more recent, which
    // sendRatherThanStart relies on.
    if (!c.LastSeen.IsZero()) rc.LastActive = now.Sub(c.LastSeen);
    if (auto s = reg->Get(c.SessionID)) rc.Host = hostOf(*s);
    out.push_back(std::move(rc));
  }
  return out;
}

// Answers on the request itself, after the whole decision has been made. Malformed, empty and
// oversized input get an HTTP error; a failure in routing comes back as a normal status with its
// error field set.
void Daemon::handleUtteranceHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  auto u = json::DecodeFirst<protocol::Utterance>(r.body);
  if (!u) {
    net::HttpError(w, "bad request", 400);
    return;
  }
  const std::string text = base::TrimSpace(u->text);
  if (text.empty()) {
    net::HttpError(w, "text is required", 400);
    return;
  }
  if (text.size() > kUtteranceBytes) {
    net::HttpError(w, base::Sprintf("text is %d bytes, the limit is %d", text.size(), kUtteranceBytes), 413);
    return;
  }
  utteranceResult result = handleUtterance(r.ctx, text, utteranceExtras{});
  // On failure only the error is kept, dropping any spoken text or session to show.
  if (result.Err) result = utteranceResult{"", false, result.Err, ""};
  writeJSON(w, json::Encode(statusOf(u->utterance_id, result)));
}

// A refusal is sent as a status with the utterance's ID, so the app can match it to what it sent.
// The checks run before saveUploadsMax, the step that writes the pictures, so a refused utterance
// leaves no pictures behind.
void Daemon::utteranceFromClient(const clientRef& client, const protocol::Utterance& u) {
  auto refuse = [&](const std::string& why) {
    logf("utterance %s from a client: rejected, %s", u.utterance_id, why);
    utteranceResult refused;
    refused.Err = base::Error(why);
    queueStatus(client, statusOf(u.utterance_id, refused));
  };
  const std::string text = base::TrimSpace(u.text);
  // Checked ahead of the pictures, so that an attachment without words gets this sentence and not
  // the general one about empty text.
  if (text.empty() && (!u.images.empty() || u.video)) return refuse("say which session the picture is for");
  // A clip changes how many pictures may come with it; the same limit must be used for the check
  // and for the save.
  const int limit = u.video ? kReplyImagesWithClip : kReplyImages;
  if (std::string problem = checkImagesMax(u.images, limit); !problem.empty()) return refuse(problem);
  utteranceExtras extras;
  extras.client = client;
  if (u.video) {
    auto [path, problem] = checkVideo(cfg.StateDir, *u.video, static_cast<int>(u.images.size()));
    if (!problem.empty()) return refuse(problem);
    extras.video = videoText(path, *u.video);
  }
  if (text.empty() || text.size() > kUtteranceBytes) return refuse("text is empty or too long");
  auto saved = saveUploadsMax(cfg.StateDir, base::Time::Now(), u.images, limit);
  if (!saved) return refuse(saved.error().Message());
  extras.images = std::move(*saved);
  const std::string id = u.utterance_id;
  // The notifier holds its own copies of the client and the ID, because it runs later, on the
  // task, when `u` may be gone.
  extras.showNotifier = [client, id](const std::string& session_id) {
    utteranceResult show;
    show.ShowSessionID = session_id;
    queueStatus(client, statusOf(id, show));
  };
  // Decided on a task of its own, so that the connection's reader goes on
  // reading; not tied to the connection, which may go away meanwhile.
  (void)goForApp(client, [this, client, id, text, extras = std::move(extras)] {
    const base::SteadyTime began = base::SteadyNow();
    utteranceResult result = handleUtterance(base::Context::Background(), text, extras);
    std::string outcome = result.Err ? result.Err->Message() : result.AwaitingGo ? "waiting for a go" : "routed";
    logf("utterance %s from a client: %s after %s", id, outcome, voice::roundToMillisecond(base::SteadyNow() - began));
    queueStatus(client, statusOf(id, result));
  });
}

// Order decides who gets the words: the first fixed command that handles the text ends the matter,
// and the model sees only what they all pass on.
utteranceResult Daemon::handleUtterance(const base::Context& ctx, const std::string& said,
                                        const utteranceExtras& extras) {
  const std::string text = base::TrimSpace(said);
  if (text.empty()) return utteranceResult{"", false, base::Error("nothing was said"), ""};
  // Taken before the lock, so that the times logged later include the wait for an utterance ahead
  // of this one.
  const base::Time heard = routingNow();
  prefetchCatchUp(text);
  prefetchWalk(text);
  if (auto [r, handled] = walkActionUtterance(ctx, text); handled) return r;
  if (auto [spoken, handled] = clearUtterance(text); handled) return utteranceResult{spoken, false, std::nullopt, ""};
  if (auto [spoken, handled] = muteUtterance(text); handled) return utteranceResult{spoken, false, std::nullopt, ""};
  if (auto [r, handled] = rollupVoice(ctx, text, extras.client); handled) return r;
  if (auto [r, handled] = flowUtterance(text); handled) return r;
  if (auto [r, handled] = rollupUtterance(ctx, text, extras.client); handled) return r;
  // Locked after the fixed commands, which therefore need not wait for a model call or a delivery
  // in progress. From here utterances go one at a time, so two of them cannot work on the held
  // plan at once.
  std::lock_guard lock(routing);
  return routeUtterance(ctx, text, extras, heard);
}

utteranceResult Daemon::routeUtterance(const base::Context& ctx, const std::string& text,
                                       const utteranceExtras& extras, base::Time heard) {
  auto say = [this](const std::string& sentence) {
    sayAsPellora(sentence);
    return utteranceResult{sentence, false, std::nullopt, ""};
  };
  // This empties the slot, so the paths below must settle what was taken: run it, drop it, put it
  // back or supersede it.
  std::shared_ptr<pendingPlan> held = takePendingPlan();
  // Read before this utterance is recorded, so that the model does not get the same words both as
  // the utterance and as recent talk.
  const std::vector<brief::FeedLine> recent = recentPelloraFeed();
  recordPellora("user_text", "", text, false);

  const std::string reply = classifyReply(text);
  if (held) {
    logf("routing: reply to a held plan, heard %q, read as %s", text, reply);
    const std::string size = intentCount(held->plan.Intents.size());
    if (reply == "go") {
      logf("routing: confirmed, %s", size);
      recordPellora("tool_call", "confirm", "Confirmed", false);
      // The pictures and the clip belong to the utterance that made the plan; a bare "yes"
      // normally brings none. Those sent with the confirmation are used only where the held plan
      // has none of that sort.
      utteranceExtras confirmed = extras;
      if (!held->images.empty()) confirmed.images = held->images;
      if (!held->video.empty()) confirmed.video = held->video;
      // Uses the candidates of the time of the read-back, so the yes applies to the sessions that
      // were told to the user.
      return executePlan(ctx, confirmed, held->plan.Intents, held->candidates, false);
    }
    if (reply == "no") {
      logf("routing: cancelled, %s dropped", size);
      recordPellora("tool_call", "confirm", "Cancelled", false);
      return say("Dropped it.");
    }
    if (reply == "unclear") {
      // The same plan goes back with its clock as it was, so asking again does not lengthen the
      // wait.
      keepPlanWaiting(held);
      logf("routing: heard %q, which could be go or no; asking again", text);
      recordPellora("tool_call", "confirm", base::Sprintf("Heard %q, which could be yes or no; asked again", text),
                    false);
      utteranceResult again = say("Say yes to send it, or cancel.");
      again.AwaitingGo = true;
      return again;
    }
  } else if (reply != "other") {
    return say("There is nothing waiting.");
  }

  if (!router) {
    supersedePlan(held);
    return routingFailed(base::Error("routing is not configured"));
  }
  const std::vector<brief::RouteCandidate> cands = routeCandidates();
  const auto spoken = spokenAbout();
  const std::string kind = spoken ? spoken->Kind : "briefing";
  logf("routing: heard %q (after a %s, %d candidates)", text, kind, cands.size());

  brief::RouteInput in;
  in.Utterance = text;
  in.Kind = kind;
  in.Candidates = cands;
  in.Recent = recent;
  // The model gets the held plan as the sentence the user heard, so it can make sense of words
  // that refer to it.
  if (held) in.Held = readBack(held->plan.Intents, held->candidates);
  in.Images = static_cast<int>(extras.images.size());
  in.Projects = routeProjectNames(*this);
  in.CatchUp = catchUpContext();
  in.Flow = flowContext();
  brief::RouteOutcome routed = brief::RouteWithRetry(ctx, *router, in);
  if (routed.err) {
    logf("routing: failed after %d attempts in %s: %v", routed.attempts, voice::roundToMillisecond(routed.elapsed), *routed.err);
    supersedePlan(held);
    return routingFailed(*routed.err);
  }
  brief::Plan plan = std::move(routed.plan);
  const auto byID = candidatesByID(cands);
  for (auto& intent : plan.Intents) {
    auto it = byID.find(intent.SessionID);
    // The flag can be cleared here but not set. An ID outside the candidates loses it too, and the
    // send then falls under the read-back rules.
    if (intent.Named && (it == byID.end() || !utteranceNames(text, it->second))) intent.Named = false;
  }
  logf("routing: %s in %s", intentCount(plan.Intents.size()), voice::roundToMillisecond(routed.elapsed));
  logPlan(plan, cands);
  // Runs after logPlan, so the log shows the start as the model planned it, followed by the line
  // about the change.
  sendRatherThanStart(plan.Intents, cands, text, [this](const std::string& line) { logf("%s", line); });

  // Showing a session.
  std::string show;
  std::vector<brief::Intent> rest;
  for (auto& intent : plan.Intents) {
    if (intent.Kind == "show" && !intent.Ambiguous && intent.Undeliverable.empty()) {
      // If several sessions are to be shown, the last one wins. An unclear or undeliverable show
      // stays in `rest` and is reported as left out.
      show = intent.SessionID;
    } else {
      rest.push_back(std::move(intent));
    }
  }
  if (!show.empty()) logf("routing: showing %s", show);

  // The persona's own answer, a catch-up, a walkthrough, a step in the flow.
  bool answered = false;
  repliesTaken replies = takeReplies(std::move(rest));
  rest = std::move(replies.rest);
  std::string answer;
  if (replies.any) {
    logf("routing: answered as Pellora");
    answer = replies.text.empty() ? "I heard you, but I do not have an answer to that." : replies.text;
    sayAsPellora(answer);
    answered = true;
  }
  const auto sinceHeard = [&] { return voice::roundToMillisecond(routingNow().Sub(heard)); };
  if (auto catchUp = takeFirst(rest, "catchup")) {
    if (base::TrimSpace(catchUp->Project).empty() && catchUp->Item == 0) {
      // The model's gap is filled only if it gave neither a project nor an item number, and only
      // if the words name the project as their subject.
      if (auto named = namedProject(text); named && namesAsSubject(text, named->first)) {
        logf("routing: the catch-up names %s, though the router gave no project", named->first);
        catchUp->Project = named->first;
      }
    }
    logf("routing: a catch-up on %q (item %d), %s after it was heard",
         catchUp->Project.empty() ? "-" : catchUp->Project, catchUp->Item, sinceHeard());
    answer = joinSpoken({answer, runCatchUp(ctx, *catchUp, heard)});
    answered = true;
  }
  if (auto walk = takeFirst(rest, "walk")) {
    logf("routing: a walkthrough of %q in %q, %s after it was heard", walk->Text,
         walk->Project.empty() ? "-" : walk->Project, sinceHeard());
    answer = joinSpoken({answer, runWalk(ctx, text, "", walk::DefaultBudget, *walk, heard).spoken});
    answered = true;
  }
  std::optional<brief::Intent> flow;
  std::tie(flow, rest) = takeFlows(std::move(rest));
  if (flow) {
    logf("routing: to the open flow: %q", flow->Text);
    answer = joinSpoken({answer, runFlowIntent(*flow)});
    answered = true;
  }

  // A question to Pellora or a look at a session does not cancel what is waiting, so the plan goes
  // back and the app still sees a yes awaited.
  if (held && rest.empty() && (!show.empty() || answered)) {
    keepPlanWaiting(held);
    logf("routing: nothing for a session while a plan was held; the plan is still waiting");
    return utteranceResult{answer, true, std::nullopt, show};
  }
  // Past this point something else has taken the held plan's place. Without a held plan the call
  // does nothing.
  supersedePlan(held);
  if (rest.empty()) {
    if (answered || !show.empty()) return utteranceResult{answer, false, std::nullopt, show};
    return say("There was nothing in that for any session.");
  }
  if (needsReadBack(brief::Plan{rest})) {
    const std::string told = readBack(rest, cands);
    const std::string audioID = sayAsPellora(told);
    // The audio ID ties the plan to its read-back, so planWasHeard can restart the wait. The
    // attachments are kept with it because the confirming utterance will be a different one.
    holdPlan(pendingPlan{brief::Plan{rest}, cands, routingNow(), audioID, extras.images, extras.video});
    return utteranceResult{joinSpoken({answer, told}), true, std::nullopt, show};
  }
  // Sent before the deliveries, which may take a while. If no notifier is there, as for HTTP, the
  // session stays in `show` and goes out with the result.
  if (!show.empty() && notifyShowEarly(extras, show)) show.clear();
  utteranceResult result = executePlan(ctx, extras, rest, cands, true);
  result.ShowSessionID = show;
  result.Spoken = joinSpoken({answer, result.Spoken});
  return result;
}

}  // namespace pellora::daemon
