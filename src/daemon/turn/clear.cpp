// Clearing waiting briefings unheard: by voice, after a question that names
// how many wait and how many sessions still need the user, and through the
// local API's /backlog/clear (GET says what would go, POST clears), which
// `pellora clear` calls. Sessions waiting on the user are never touched.
#include <algorithm>

#include "backlog/store.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/routing/routing.h"
#include "daemon/turn/backlog.h"
#include "harness/harness.h"
#include "json/record.h"
#include "net/server.h"
#include "voice/queue.h"

#include <re2/re2.h>

namespace pellora::daemon {

namespace {

// Clearing by voice takes two utterances: clearUtterance asks and stores the ids it asked about,
// and the next reply decides; the HTTP handler clears at once. Both end in clearBriefings, which
// forgets lines in flight, stops playback, pops the ids and tells the apps. clearable and
// needYouCount supply the figures, and the small word builders turn them into speech or screen
// text. The open question sits in kept->clearing under its own mutex and the play state under mu;
// neither is held while flows, backlog or speech are called.
constexpr base::Duration kQuestionWaits = base::seconds(180);
constexpr std::size_t kViaCut = 80;
constexpr int kCommandWords = 6;

std::string plural(int n) { return n == 1 ? "" : "s"; }

std::string countOf(int n, std::string_view word) {
  return n == 1 ? "1 " + std::string(word) : base::Sprintf("%d %ss", n, word);
}

}  // namespace

// Zero gives "no", so that a sentence can read "no sessions". 40 gives "forty", 42 joins tens[4]
// and ones[2] into "forty-two", and negatives or 100 and up fall back to digits. The two empty
// entries in tens keep the index equal to the tens digit.
std::string numberWord(int n) {
  static const char* const ones[] = {"no",      "one",     "two",       "three",    "four",
                                     "five",    "six",     "seven",     "eight",    "nine",
                                     "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
                                     "twenty"};
  static const char* const tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty",
                                     "ninety"};
  if (n >= 0 && n <= 20) return ones[n];
  if (n > 20 && n < 100) return n % 10 == 0 ? tens[n / 10] : std::string(tens[n / 10]) + "-" + ones[n % 10];
  return std::to_string(n);
}

// With asking set, the sentence ends in a promise that those sessions stay, as in "Two sessions
// still need you, and they'll stay." The callers here add it only for counts above zero.
std::string needYouWords(int n, bool asking) {
  std::string s = n == 1 ? "One session still needs you" : harness::capitalise(numberWord(n)) + " sessions still need you";
  if (!asking) return s + ".";
  return s + (n == 1 ? ", and it'll stay." : ", and they'll stay.");
}

// Expects at least one waiting briefing; clearUtterance answers "Nothing's waiting." before it
// gets here with zero.
std::string clearQuestion(int waiting, int needYou) {
  std::string s = waiting == 1 ? "Clear the one briefing waiting?" : "Clear all " + numberWord(waiting) + " briefings?";
  if (needYou > 0) s += " " + needYouWords(needYou, true);
  return s + " Say yes.";
}

// Zero cleared after a yes means that the briefings asked about had left the store between
// question and reply.
std::string clearedWords(int cleared, int needYou) {
  std::string s = cleared > 0 ? "Cleared." : "They'd already gone.";
  if (needYou > 0) s += " " + needYouWords(needYou, false);
  return s;
}

std::string clearScreenWords(int waiting, int needYou) {
  std::string s = base::Sprintf("Clear %d briefing%s?", waiting, plural(waiting));
  if (needYou == 1) s += " 1 session still needs you; it stays.";
  if (needYou > 1) s += base::Sprintf(" %d sessions still need you; they stay.", needYou);
  return s;
}

std::string clearCountSaid(int cleared, int needYou) {
  std::string s = cleared > 0 ? base::Sprintf("Cleared %d briefing%s.", cleared, plural(cleared)) : "Nothing's waiting.";
  if (needYou > 0) {
    // needYouWords spells the number, so the word is swapped for digits: "Three sessions still
    // need you." becomes "3 sessions still need you." The spelling must be built exactly as
    // needYouWords builds it, or the search misses and the word stays.
    std::string words = needYouWords(needYou, false);
    std::string spelled = needYou == 1 ? "One" : harness::capitalise(numberWord(needYou));
    if (auto at = words.find(spelled); at != std::string::npos) words.replace(at, spelled.size(), std::to_string(needYou));
    s += " " + words;
  }
  return s;
}

std::string plainCommand(std::string_view text) { return spokenCommand(text, true, kCommandWords); }

// Reduces speech to lower-case words with single spaces: "Clear the backlog, please!" becomes
// "clear the backlog" when cut is set. Bytes from 0x80 up are kept so that UTF-8 letters stay
// whole. The word limit applies after the cutting, and a text that is empty or too long gives "",
// which callers read as no command.
std::string spokenCommand(std::string_view text, bool cut, int maxWords) {
  std::string lower = base::ToLower(text);
  std::string clean;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    // Both curly single quotes take three bytes; skipping two more here plus the loop's own step
    // passes the whole character, so "don’t" and "don't" come out alike.
    if (lower.compare(i, 3, "\xe2\x80\x99") == 0 || lower.compare(i, 3, "\xe2\x80\x98") == 0) {  // a curly quote
      clean += '\'';
      i += 2;
    } else if (std::isalnum(c) || c == '\'' || c >= 0x80) {
      clean += static_cast<char>(c);
    } else {
      clean += ' ';
    }
  }
  std::string s = base::Join(base::Fields(clean), " ");
  const auto& fillers = tables().commandFillers;
  // Strips up to three leading fillers, one per pass, and stops at the first pass without a match.
  // The remainder is copied into a new string before s is assigned, because rest points into s.
  for (int i = 0; i < 3 && fillers && cut; ++i) {
    re2::StringPiece rest(s);
    if (!RE2::Consume(&rest, *fillers)) break;
    s = base::TrimSpace(std::string(rest));
  }
  // Seven is the length of " please" with its space, so a lone "please" is left as it is.
  if (cut && base::HasSuffix(s, " please")) s = s.substr(0, s.size() - 7);
  auto words = base::Fields(s);
  if (words.empty() || static_cast<int>(words.size()) > maxWords) return "";
  return s;
}

// The two results differ on purpose: ids holds every stored item, while the count leaves out those
// a digest has covered. Five items with two digested give 3 and five ids.
std::pair<int, std::vector<std::string>> Daemon::clearable() {
  int waiting = 0;
  std::vector<std::string> ids;
  for (const auto& item : backlog->Items()) {
    ids.push_back(item.id);
    if (!item.digested) ++waiting;
  }
  return {waiting, ids};
}

int Daemon::needYouCount() {
  int n = 0;
  for (const auto& s : liveSessions()) {
    // Nested sessions are left out even when they wait.
    if (!s.Nested && !s.Waiting.kind.empty()) ++n;
  }
  return n;
}

// An empty list means everything, so a caller that means "nothing" must not call this. The count
// returned covers the briefings really taken from the store, not the ids passed in.
std::pair<int, int> Daemon::clearBriefings(std::vector<std::string> ids, const std::string& via) {
  if (!backlog) return {0, needYouCount()};
  // Must be read before ids is filled in, since the in-flight rule below still needs to know
  // whether everything was asked for.
  const bool all = ids.empty();
  if (all) ids = clearable().second;
  if (flowRef f = flows->currentFlow(); f && f->kind == "rollup") {
    flows->endFlow(f, kFlowStopped, "the briefings were cleared, by " + (via.empty() ? std::string("-") : via));
  }
  auto named = [&ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  {
    std::lock_guard lock(mu);
    ++kept->playGen;
    // Clearing some briefings forgets only their lines in flight: another
    // line still out can go back if nobody hears it.
    std::erase_if(kept->inFlight, [&](const auto& entry) {
      // Dropping the record is what keeps a cleared briefing from coming back, as restoreInFlight
      // puts back only what it finds in this map. A digest over a, b and c is dropped only when
      // all three are named; clearing a and b leaves it.
      const backlogInFlight& flight = *entry.second;
      if (all) return true;
      if (flight.item) return named(flight.item->id);
      return flight.digest && std::all_of(flight.digest->begin(), flight.digest->end(), named);
    });
    kept->cachedDigest.reset();
  }
  stopBacklogPlayback();
  std::vector<std::string> cleared;
  for (const auto& id : ids) {
    // An id that is no longer stored yields nothing and is passed over, so the frame sent to the
    // apps lists just what was removed.
    if (auto item = backlog->PopID(id)) {
      cleared.push_back(item->id);
      scoreBriefingDismissed(item->id, item->session_id, via);
    }
  }
  int needYou = needYouCount();
  int count = static_cast<int>(cleared.size());
  logf("clear: %s cleared by %s, unheard; %d still waiting, %d sessions still need him", countOf(count, "briefing"),
       via.empty() ? "-" : via, backlog->Count(), needYou);
  forgetAudioFor();
  cardChanged();
  if (count > 0) {
    protocol::BacklogCleared frame;
    frame.ids = cleared;
    frame.via = via;
    hub->broadcast(json::ToValue(frame));
  }
  broadcastBacklog();
  scheduleDigest(base::seconds(1));
  return {count, needYou};
}

// Returns the words said and whether the utterance was dealt with; false leaves the text to the
// caller.
std::pair<std::string, bool> Daemon::clearUtterance(const std::string& text) {
  if (!backlog) return {"", false};
  std::optional<std::vector<std::string>> asked;
  flowRef held;
  {
    std::lock_guard lock(kept->clearing.mu);
    // The question is good for 180 seconds: a "yes" at 170 clears, at 200 it is no longer taken as
    // a reply. Ids and held flow are copied out so that the lock is free before anything else is
    // called.
    if (kept->clearing.ids && base::Time::Now().Sub(kept->clearing.at) < kQuestionWaits) {
      asked = kept->clearing.ids;
      held = kept->clearing.held;
    }
  }
  std::string plain = plainCommand(text);
  if (asked) {
    std::string reply = classifyReply(text);
    // A plain refusal overrides whatever classifyReply made of the text.
    if (!plain.empty() && (plain == "no" || RE2::FullMatch(plain, *tables().offerNoRe))) reply = "no";
    if (reply == "go") {
      recordPellora("user_text", text);
      forgetClearAsk();
      // Clears the ids stored with the question, so a briefing that arrived after it is kept. The
      // list is never empty here, as no question is asked without ids; an empty one would clear
      // everything.
      auto [cleared, needYou] = clearBriefings(*asked, "voice");
      logf("clear: yes by voice; %d cleared, %d sessions still need him", cleared, needYou);
      std::string said = clearedWords(cleared, needYou);
      sayAsPellora(said);
      return {said, true};
    }
    if (reply == "no") {
      recordPellora("user_text", text);
      forgetClearAsk();
      logf("clear: no by voice; the briefings keep");
      std::string said = "Okay, they'll keep.";
      sayAsPellora(said);
      resumeHeldFor(held);
      return {said, true};
    }
    // The question stays open and its time is not renewed, so the 180 seconds still run from the
    // first asking.
    if (reply == "unclear") {
      recordPellora("user_text", text);
      std::string said = "Say yes to clear them, or no to keep them.";
      sayAsPellora(said);
      return {said, true};
    }
    // Any other reply drops the question, and the same text is then tried as a new clear command
    // below.
    forgetClearAsk();
    logf("clear: heard %q while asking to clear; nothing cleared", text);
  }
  if (plain.empty() || !RE2::FullMatch(plain, *tables().clearBacklogRe)) return {"", false};
  recordPellora("user_text", text);
  auto [waiting, ids] = clearable();
  int needYou = needYouCount();
  // Stored items that a digest has already covered do not make a question worth asking.
  if (ids.empty() || waiting == 0) {
    std::string said = "Nothing's waiting.";
    if (needYou > 0) said += " " + needYouWords(needYou, false);
    logf("clear: asked by voice, and nothing is waiting");
    sayAsPellora(said);
    return {said, true};
  }
  // A flow that plays is held while the question is asked, so that a "no"
  // can carry it on.
  flowRef playing = flows->currentFlow();
  if (playing) {
    std::lock_guard lock(flows->mu);
    // A flow that was not playing is neither interrupted nor remembered, so a later "no" cannot
    // start something that was already stopped. The state is read under flows->mu, which is
    // released before flowControl is called.
    if (playing->state != kFlowPlaying) playing.reset();
  }
  if (playing) {
    protocol::FlowControl interrupt;
    interrupt.action = "interrupt";
    flows->flowControl(interrupt, "voice");
  }
  {
    std::lock_guard lock(kept->clearing.mu);
    kept->clearing.ids = ids;
    kept->clearing.at = base::Time::Now();
    kept->clearing.held = playing;
  }
  std::string said = clearQuestion(waiting, needYou);
  logf("clear: asked by voice to clear %d waiting (%d retained), %d sessions need him; asking first", waiting,
       ids.size(), needYou);
  sayAsPellora(said);
  return {said, true};
}

void Daemon::forgetClearAsk() {
  std::lock_guard lock(kept->clearing.mu);
  kept->clearing.ids.reset();
  kept->clearing.held.reset();
}

// Carries the flow on only if it is still the current one and still held. A null flow, meaning
// none played when the question was asked, is ignored.
void Daemon::resumeHeldFor(const flowRef& f) {
  if (!f || flows->currentFlow() != f) return;
  {
    std::lock_guard lock(flows->mu);
    if (f->state != kFlowHeld) return;
  }
  flows->resumeFlow(f, false);
}

void Daemon::handleClearState(net::ResponseWriter& w, net::ServerRequest&) {
  if (!backlog) {
    net::HttpError(w, "no backlog is kept", 503);
    return;
  }
  auto [waiting, ids] = clearable();
  int needYou = needYouCount();
  protocol::ClearStatus st;
  st.waiting = waiting;
  st.ids = ids;
  st.need_you = needYou;
  st.said = clearScreenWords(waiting, needYou);
  writeJSON(w, json::Encode(st));
}

void Daemon::handleClear(net::ResponseWriter& w, net::ServerRequest& r) {
  if (!backlog) {
    net::HttpError(w, "no backlog is kept", 503);
    return;
  }
  protocol::ClearRequest req;
  bool idsGiven = false;
  if (!base::TrimSpace(r.body).empty()) {
    auto parsed = json::Parse(r.body);
    if (!parsed) {
      net::HttpError(w, "bad request: " + parsed.error().Message(), 400);
      return;
    }
    auto decoded = json::DecodeValue<protocol::ClearRequest>(*parsed);
    if (!decoded) {
      net::HttpError(w, "bad request: " + decoded.error().Message(), 400);
      return;
    }
    req = std::move(*decoded);
    // Decoding gives an empty list both for absent ids and for an explicit one, so the parsed JSON
    // is asked. No body, {} and {"ids":null} clear everything, {"ids":[]} clears nothing, and
    // {"ids":["a"]} clears that one.
    idsGiven = parsed->is_object() && parsed->contains("ids") && !(*parsed)["ids"].is_null();
  }
  std::string via = req.via.empty() ? "cli" : req.via;
  via = base::FirstRunes(base::TrimSpace(via), kViaCut);
  int cleared = 0, needYou = 0;
  if (idsGiven && req.ids.empty()) {
    // An explicit empty list names nothing to clear.
    needYou = needYouCount();
    logf("clear: asked to clear no briefings by %s; nothing cleared", via.empty() ? "-" : via);
  } else {
    std::tie(cleared, needYou) = clearBriefings(req.ids, via);
  }
  protocol::ClearStatus st;
  // Counted after the clearing, so it reports what is left.
  st.waiting = static_cast<int>(backlog->Count());
  st.cleared = cleared;
  st.need_you = needYou;
  st.said = clearCountSaid(cleared, needYou);
  writeJSON(w, json::Encode(st));
}

}  // namespace pellora::daemon
