// What the rollup tells in words: the answer to a question put while it
// plays, grounded only in the briefings told so far, and its plan described
// for the routing model; and the answering of an asking briefing from
// inside it: the choice made into a draft, read back or sent at once as a
// permission verdict, a question's answer or a reply, and the draft's
// send, change, keep and drop controls.
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/attendance/attention.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/rollup.h"
#include "daemon/flows/rollup_lines.h"
#include "daemon/routing/routing.h"
#include "daemon/scenes/scenes.h"
#include "daemon/turn/backlog.h"
#include "daemon/walk/readback.h"
#include "harness/harness.h"
#include "registry/registry.h"

namespace pellora::daemon {

// Collects the text of the briefings behind the given parts, skipping a part that names no
// briefing or one no longer in items, and has the model answer from that alone. With nothing told,
// or a blank question, a fixed sentence comes back with an ok status and the model is not asked.
// When the model fails, the result carries both a sentence to say and the failed status, so a
// caller can speak and still report the error.
std::pair<flowAnswer, base::Status> rollupHost::answer(const base::Context& ctx, const flowQuestion& question,
                                                       const std::vector<flowPart>& parts) {
  std::string told;
  for (const flowPart& p : parts) {
    if (p.Item.empty()) continue;
    // Taken anew for each part and released before the prompt is built, so mu is not held while
    // the model is asked.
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

// Lists the briefings by walking order and looking each id up in items; an id without an item is
// left out. The gist stands for a briefing when it has one, otherwise the first 12 words of its
// text. Ids and answer ids stand in square brackets, apart from the wording beside them.
std::string rollupHost::describe() {
  std::string out = "The briefings in it, in the order planned:\n";
  std::lock_guard lock(mu);
  for (const std::string& id : order) {
    auto it = items.find(id);
    if (it == items.end()) continue;
    const protocol::BacklogItem& b = it->second;
    // The first match wins: a briefing that is in both heard and later is described as heard.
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


namespace {

// The session's waiting state belongs to a briefing unless it began this
// long after the briefing was made.
constexpr base::Duration kAnswerBelongsFor = std::chrono::seconds(60);

// Shared by sendAnswer and rollupAnswerAction, so a settled draft gets the same sentence whichever
// of them finds it settled.
constexpr const char* kNoAnswerWaiting = "There's no answer waiting to send.";

// A copy of a draft's fields, read under the answers lock.
rollupAnswer draftCopy(rollupAnswers& answers, const rollupAnswer& a) {
  std::lock_guard lock(answers.mu);
  return a;
}

// Whether the draft can still be sent, changed, kept or dropped: a draft
// not being delivered; under the answers lock.
bool waitsLocked(const rollupAnswer& a) { return a.state == "draft" && !a.sending; }

// Clears the read-back pointer when it names `id`, and takes the resume
// flag; under the answers lock.
bool settleLocked(rollupAnswers& answers, const std::string& id) {
  if (answers.asking == id) answers.asking.clear();
  // The flag is handed out once: the next settling gets false unless another read-back has set it
  // again. It is taken even when the pointer names a different draft.
  return std::exchange(answers.resume, false);
}

}  // namespace

// The pattern is searched for anywhere in the trimmed text unless it anchors itself. Without a
// loaded pattern nothing counts as negative, so answerStartsWork holds for such an answer and it
// is read back.
bool isNegative(const std::string& text) {
  const auto& negative = tables().negativeAnswerPattern;
  return negative && RE2::PartialMatch(base::TrimSpace(text), *negative);
}

// Decides between reading back and sending at once. One negative wording is enough, in the title
// or in the text: "No, wait" goes straight out, while "Yes, go ahead" is read back first.
bool answerStartsWork(const rollupAnswer& a) { return !isNegative(a.title) && !isNegative(a.text); }

// A permission is read back without its wording, because the verdict carries no words. A question
// puts the title, which may be a bare button label and so has its sentence ended here; a reply
// puts the text, which chooseAnswer has already made a sentence.
std::string readBackAnswer(const rollupAnswer& a) {
  if (a.as == "question") return base::Sprintf("That answers %s: %s Send it?", a.target, endSentence(a.title));
  if (a.as == "permission") return base::Sprintf("That lets %s go ahead. Send it?", a.target);
  return base::Sprintf("That tells %s: %s Send it?", a.target, a.text);
}

// Chooses how an answer reaches the session, from what the session waits for at this moment. A
// plain reply is the fallback: for an unknown session, a wait that began too late to be this
// briefing's, or a prompt or question that has no id or is answered already. A permission prompt
// is looked at before a question.
answerWay Daemon::answerRoute(const protocol::BacklogItem& item) {
  answerWay way{"reply", "", ""};
  std::optional<registry::Session> s = reg->Get(item.session_id);
  if (!s) return way;
  const protocol::Waiting& w = s->Waiting;
  // A missing time on either side counts as belonging. The limit itself is included: a wait begun
  // 60 s after the briefing still belongs, one begun 61 s after it does not.
  const bool belongs = w.since.IsZero() || item.ts.IsZero() || !w.since.After(item.ts.Add(kAnswerBelongsFor));
  if (!belongs) return way;
  if (w.prompt && !w.prompt->request_id.empty() && w.prompt->answered.empty()) {
    return answerWay{"permission", w.prompt->request_id, ""};
  }
  if (w.kind == "question" && w.question && !w.question->id.empty() && !w.question->answered) {
    return answerWay{"question", "", w.question->id};
  }
  return way;
}

// Turns a button or the user's own words into a draft, then either sends it at once or reads it
// back and leaves it waiting for rollupAnswerAction. A non-empty option takes precedence over
// text. The result is the sentence said, or an empty string when the user's own words are blank,
// in which case nothing is said and no draft is made.
std::string Daemon::chooseAnswer(const std::shared_ptr<rollupHost>& h, const std::string& item,
                                 const std::string& option, const std::string& text, const std::string& via) {
  auto [b, found] = h->itemAny(item);
  if (!found) {
    const std::string said = "That briefing isn't here any more.";
    sayAsPellora(said);
    return said;
  }
  protocol::BriefingOption choice;
  if (!option.empty()) {
    bool offered = false;
    for (const auto& o : b.options) {
      if (o.id != option) continue;
      choice = o;
      offered = true;
    }
    if (!offered) {
      logf("rollup: answer %s to %s via %s, but it offers no such answer", option, item, viaOr(via));
      const std::string said = "That isn't one of its answers.";
      sayAsPellora(said);
      return said;
    }
  } else {
    // The choice keeps an empty id here, and the draft's empty option later tells an edit that
    // these were the user's own words.
    choice.label = choice.reply = base::TrimSpace(text);
    if (choice.label.empty()) return "";
  }
  // An answer already posted blocks another; one that failed does not, so the user may choose
  // again.
  if (auto posted = h->answeredWith(b.id)) {
    const std::string title = draftCopy(h->answers, *posted).title;
    // Closing punctuation is stripped because the sentence brings its own full stop: "Merge it
    // now!" is told as "Merge it now."
    const std::string said = base::Sprintf("You've answered that one already: %s.", base::TrimRight(title, ".!?"));
    sayAsPellora(said);
    return said;
  }

  auto draft = std::make_shared<rollupAnswer>();
  draft->created = base::Time::Now();
  draft->session = b.session_id;
  draft->kind = "answer";
  draft->state = "draft";
  draft->title = choice.label;
  draft->text = endSentence(capitaliseProse(base::TrimSpace(choice.reply)));
  draft->target = itemLabel(b);
  draft->briefing_id = b.id;
  draft->option = choice.id;
  // The route and its ids are fixed in the draft now; sendAnswer uses what is stored and does not
  // route again.
  const answerWay way = answerRoute(b);
  draft->as = way.as;
  draft->request = way.request;
  draft->question = way.question;
  {
    // Numbering, discarding the briefing's earlier draft and adding the new one share one lock, so
    // two choices made together cannot take the same id.
    std::lock_guard lock(h->answers.mu);
    draft->id = base::Sprintf("a%d", ++h->answers.seq);
    for (const auto& earlier : h->answers.list) {
      if (earlier->briefing_id == b.id && earlier->state == "draft") earlier->state = "discarded";
    }
    h->answers.list.push_back(draft);
  }
  const bool readBack = answerStartsWork(*draft);
  logf("rollup: %s answered %q via %s (as a %s); %s", b.id, choice.label, viaOr(via), draft->as,
       readBack ? "read back first" : "sent at once");
  if (!readBack) return sendAnswer(h, draft, via);

  auto f = h->flow.lock();
  // Read before holdForAction, which moves the flow into a detour; read afterwards, a pause made
  // by the user could no longer be told apart.
  const std::string state = f ? flowMarkOf(f).second : "";
  std::int64_t gen = 0;
  if (f) gen = holdForAction(f, protocol::FlowControl{}).second;
  // A held routing plan also waits for a yes. Dropping it leaves the next yes to this read-back.
  dropHeldPlan();
  {
    std::lock_guard lock(h->answers.mu);
    h->answers.asking = draft->id;
    h->answers.askedAt = base::SteadyNow();
    // A rollup the user had paused gets no resume flag, so settling the answer leaves it stopped.
    if (state != kFlowPaused) h->answers.resume = true;
  }
  // Follows the marking above, because the flow frame shows which draft is being read back.
  if (f) flows->broadcastFlow(f);
  const std::string said = readBackAnswer(*draft);
  sayAboutDraft(f, gen, said, nullptr);
  return said;
}

// Claims the draft under the answers lock, delivers from a copy without the lock, then records the
// outcome and lets the rollup go on. A failure keeps the briefing on the backlog; a success takes
// it off.
std::string Daemon::sendAnswer(const std::shared_ptr<rollupHost>& h, const std::shared_ptr<rollupAnswer>& draft,
                               const std::string& via) {
  bool resume = false, free = false;
  rollupAnswer a;
  {
    std::lock_guard lock(h->answers.mu);
    // Sent once: a second send while the first is delivered, or after it,
    // finds nothing to send.
    free = waitsLocked(*draft);
    if (free) {
      // Setting this in the same locked step as the check is what lets a single sender through.
      // The lock is not kept during delivery, which can take a while.
      draft->sending = true;
      resume = settleLocked(h->answers, draft->id);
      a = *draft;
    }
  }
  if (!free) {
    sayAsPellora(kNoAnswerWaiting);
    return kNoAnswerWaiting;
  }
  auto deliver = [&]() -> base::Result<std::string> {
    if (a.as == "question") return answerQuestionWith(a);
    if (a.as != "permission") return replyWithAnswer(a);
    protocol::PermissionVerdict v;
    v.session_id = a.session;
    v.request_id = a.request;
    // Tested like answerStartsWork, so an answer that was read back as starting work is the one
    // that allows, and a negative title or text denies.
    v.behavior = isNegative(a.title) || isNegative(a.text) ? "deny" : "allow";
    protocol::PermissionStatus st = driverFor(a.session).AnswerPermission(v);
    if (!st.ok) return base::Fail(st.error);
    scoreAppAnswered(a.session);
    return v.behavior == "allow" ? "Allowed. " + capitalise(a.target) + " is going ahead."
                                 : "Refused. " + capitalise(a.target) + " won't do it.";
  };
  const base::Result<std::string> sent = deliver();
  {
    std::lock_guard lock(h->answers.mu);
    // A failed draft is no longer in the draft state, so it cannot be sent again; answering takes
    // a fresh choice.
    draft->state = sent ? "posted" : "failed";
    draft->error = sent ? "" : sent.error().Message();
    draft->sending = false;
  }
  logf("rollup: answer %s to %s (%s, as a %s) via %s: %s", a.id, a.briefing_id, a.target, a.as, viaOr(via),
       sent ? std::string("sent") : base::Sprintf("not sent: %v", sent.error()));
  auto f = h->flow.lock();
  if (!sent) {
    const std::string& why = sent.error().Message();
    recordPellora("tool_result", "deliver", base::Sprintf("Answer to %s not sent: %v", a.target, sent.error()), true);
    const std::string said = endSentence(capitalise(why)) + " Nothing was sent.";
    if (f) flows->broadcastFlow(f);
    sayAsPellora(said);
    h->carryOn("", resume, via);
    return said;
  }
  recordPellora("tool_result", "deliver", base::Sprintf("Answered %s: %s", a.target, a.text), false);
  // Worked out before takeOff, which marks the briefing heard and would make this false every
  // time. The place may lie outside the parts, hence the bounds check.
  bool stillTold = false;
  if (f) {
    auto [at, parts] = flowPlace(f);
    std::lock_guard lock(h->mu);
    stillTold = at >= 0 && at < static_cast<std::int64_t>(parts.size()) &&
                parts[static_cast<std::size_t>(at)].Item == a.briefing_id && !h->heard.count(a.briefing_id);
  }
  h->takeOff(a.briefing_id, "answered");
  if (f) flows->broadcastFlow(f);
  sayAsPellora(*sent);
  h->releaseHold(a.briefing_id);
  // Naming the briefing when it was still being told has the rest planned again around it; an
  // empty name merely resumes, if the flag says so.
  h->carryOn(stillTold ? a.briefing_id : "", resume, via);
  return *sent;
}

// Looks the session up again, since the question may have gone between the read-back and the send.
// A prompt with several questions is refused, because one answer cannot say which of them it is
// for.
base::Result<std::string> Daemon::answerQuestionWith(const rollupAnswer& a) {
  std::optional<registry::Session> s = reg->Get(a.session);
  if (!s || !s->Waiting.question) return base::Fail("it isn't waiting at that question any more");
  const protocol::QuestionPrompt& prompt = *s->Waiting.question;
  if (prompt.questions.size() != 1) {
    return base::Fail(base::Sprintf("it asked %d things at once; answer them on its question card",
                                    prompt.questions.size()));
  }
  const protocol::Question& q = prompt.questions.front();
  protocol::QuestionChoice choice;
  choice.question = q.question;
  const std::string title = base::TrimSpace(a.title);
  if (q.options) {
    for (const auto& o : *q.options) {
      // The title is compared without regard to case or outer spaces, but the label goes out as
      // the question spells it. Without a match the wording is sent as the user's own answer.
      if (base::EqualFold(base::TrimSpace(o.label), title)) choice.selected = {o.label};
    }
  }
  if (choice.selected.empty()) choice.other = base::TrimSpace(a.text);
  protocol::QuestionAnswer answer;
  answer.session_id = a.session;
  answer.question_id = a.question;
  answer.answers = {choice};
  protocol::QuestionStatus st = driverFor(a.session).AnswerQuestion(answer);
  if (!st.ok) return base::Fail(st.error);
  scoreAppAnswered(a.session);
  return "Answered. " + capitalise(a.target) + " has it.";
}

// Delivers to the routing candidate that is this session; when there is none, the session cannot
// take a reply and the caller gets a failure.
base::Result<std::string> Daemon::replyWithAnswer(const rollupAnswer& a) {
  for (const brief::RouteCandidate& c : routeCandidates()) {
    if (c.SessionID != a.session) continue;
    const std::string sentence = deliverIntent(c, a.text);
    // "has it queued for its next turn" counts too: the reply will arrive,
    // and saying nothing was sent would invite a second one.
    if (!deliveryCounts(sentence)) return base::Fail(sentence);
    return capitalise(sentence) + ".";
  }
  return base::Fail(base::Sprintf("%s isn't running to take it", a.target));
}

// Carries out a control on the draft named by c.draft, or on the one read back when that is empty.
// The draft is checked before the action, so an unknown action on a settled draft still gets the
// spoken refusal, and on a waiting one an empty string.
std::string Daemon::rollupAnswerAction(const protocol::FlowControl& c, const std::string& via) {
  std::shared_ptr<rollupHost> h = openRollup();
  if (!h) return "";
  std::shared_ptr<rollupAnswer> draft = h->answerDraft(c.draft);
  bool waits = false;
  if (draft) {
    std::lock_guard lock(h->answers.mu);
    waits = waitsLocked(*draft);
  }
  if (!waits) {
    sayAsPellora(kNoAnswerWaiting);
    return kNoAnswerWaiting;
  }
  if (c.action == "post") return sendAnswer(h, draft, via);
  auto f = h->flow.lock();
  if (c.action == "edit") {
    const std::string wording = base::TrimSpace(c.text);
    if (wording.empty()) return "";
    std::string text;
    {
      std::lock_guard lock(h->answers.mu);
      // Quotation marks around the wording, straight or curly, are stripped first, so the capital
      // lands on the first letter.
      draft->text = endSentence(capitaliseProse(base::Trim(wording, "\"'\xe2\x80\x9c\xe2\x80\x9d")));
      // A draft made from a button takes its title from the new wording too. With the old title
      // kept, answerQuestionWith would still match the old button's label and select it.
      if (!draft->option.empty()) {
        draft->title = base::TrimRight(draft->text, ".!?");
        draft->option.clear();
      }
      // A verdict has no room for words, so changed wording has to travel as a reply.
      if (draft->as == "permission") draft->as = "reply";
      h->answers.asking = draft->id;
      // Starts the read-back's time window afresh for the new wording.
      h->answers.askedAt = base::SteadyNow();
      text = draft->text;
    }
    std::int64_t gen = 0;
    if (f) {
      gen = holdForAction(f, protocol::FlowControl{}).second;
      flows->broadcastFlow(f);
    }
    const std::string said = "Now it says: " + text + " Send it?";
    sayAboutDraft(f, gen, said, nullptr);
    return said;
  }
  if (c.action != "keep" && c.action != "discard") return "";
  bool resume = false;
  std::string briefing, id;
  {
    std::lock_guard lock(h->answers.mu);
    draft->state = "discarded";
    resume = settleLocked(h->answers, draft->id);
    briefing = draft->briefing_id;
    id = draft->id;
  }
  const bool keep = c.action == "keep";
  if (keep) {
    // Taken after the answers lock is released, so the two are not nested here. Dropping skips
    // this step, and neither way marks the briefing heard or takes it off the backlog.
    std::lock_guard lock(h->mu);
    h->later.insert(briefing);
  }
  logf("rollup: answer %s to %s %s via %s", id, briefing, keep ? "kept for later" : "dropped", via);
  const std::string said = keep ? "Okay. It'll wait." : "Okay, not sent.";
  if (f) flows->broadcastFlow(f);
  sayAsPellora(said);
  h->releaseHold(briefing);
  h->carryOn("", resume, via);
  return said;
}

}  // namespace pellora::daemon
