// The voice call's five tools of the things to learn (noting, taking back,
// listing, approving, dismissing) and the app's learn controls.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "daemon/call/learn.h"
#include "daemon/call/realtime.h"
#include "daemon/daemon.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// Compared with `>`, so a note exactly 300 seconds old can still be taken back.
constexpr base::Duration kLearnTakeBack = base::seconds(300);

// `s` kept whole up to `limit` characters, else its first limit-1 and "…".
std::string learnLimit(std::string_view s, std::size_t limit) {
  // The limit counts characters, not bytes, and the ellipsis is part of it: with a limit of 600,
  // text of 601 becomes 599 plus "…". The limit must be at least 1, or the subtraction would wrap.
  if (base::RuneCount(s) <= limit) return std::string(s);
  return base::FirstRunes(s, limit - 1) + "\u2026";
}

// Divisions round down, so 47 hours and 59 minutes is "47 hours ago", and 48 hours is "2 days
// ago". A time later than `now` gives a negative age and reads as "just now"; an unset time gives
// an empty text.
std::string learnAgo(base::Time then, base::Time now) {
  if (then.IsZero()) return "";
  base::Duration age = now.Sub(then);
  if (age < base::minutes(1)) return "just now";
  if (age < base::hours(1)) return base::Sprintf("%d minutes ago", age / base::minutes(1));
  if (age < base::hours(48)) return base::Sprintf("%d hours ago", age / base::hours(1));
  return base::Sprintf("%d days ago", age / base::hours(24));
}

// Used for bad arguments, refused notes and unknown tools. A refused take-back, approval or
// dismissal instead answers with its own false flag and a "why".
json::Value learnError(std::string text) { return json::Value{{"error", std::move(text)}}; }

}  // namespace

// A missing key leaves its field empty for the tools to judge, while a value of the wrong type
// makes the whole decoding fail.
void from_json(json::Reader& r, learnNote& v) {
  r.Read("words", v.Words);
  r.Read("expected", v.Expected);
  r.Read("ability", v.Ability);
  r.Read("session", v.Session);
  r.Read("context", v.Context);
  r.Read("id", v.ID);
}

// The names here must equal those compared in Daemon::learnTool, and the parameter names those
// read in from_json. The schema asks for both words and expected, but learnAdd is content with
// either one.
std::vector<json::Value> learnTools() {
  const std::string_view idText = "The entry's id from list_gaps.";
  return {
      openaiFunctionTool("note_gap",
                   "Note something you could not do for Tavi, or that was not what he wanted, as a thing to learn, "
                   "so the ability gets built. A repeat of something already noted is counted, not duplicated. Not "
                   "for showing code: show_code does that (walk_deeper in a walkthrough), so call it instead.",
                   {{"words", "What Tavi said, in his own words, as close to verbatim as you can."},
                    {"expected", "What he wanted to happen instead."},
                    {"ability",
                     "Your one-line guess at the ability you are missing, as something to build, for example "
                     "\"read a session's diff aloud\"."},
                    {"session", "The session it was about, if any."},
                    {"context", "What was going on, in a line."}},
                   {"words", "expected", "ability"}),
      openaiFunctionTool("forget_gap",
                   "Take back the last thing you noted in this call, when Tavi says never mind, forget it, or that "
                   "it was a mishearing.",
                   {}, {}),
      openaiFunctionTool("list_gaps",
                   "The things to learn waiting for Tavi's review, most often hit first, for \"what couldn't you do "
                   "lately?\", \"what have you noted?\", \"things to learn\" and the like.",
                   {}, {}),
      openaiFunctionTool("approve_gap",
                   "File one thing to learn as a GitHub issue, so it gets built. Only after Tavi says build that, "
                   "or yes, about that one.",
                   {{"id", idText}}, {"id"}),
      openaiFunctionTool("dismiss_gap",
                   "Drop one thing to learn from the list, when Tavi says drop it, or no, about that one.",
                   {{"id", idText}}, {"id"}),
  };
}

// Checks the note, then under the lock finds the entry it repeats or creates one, adds the note
// and saves. Only a saved note stays and can be taken back. The result is a copy of the entry,
// usable without the lock, and whether it is new.
base::Result<std::pair<protocol::LearnEntry, bool>> learnAdd(Daemon& d, const learnNote& note,
                                                             const std::string& conversationID,
                                                             const std::vector<std::string>& heard) {
  std::string words = base::TrimSpace(note.Words);
  std::string ability = base::TrimSpace(note.Ability);
  std::string expected = base::TrimSpace(note.Expected);
  if (ability.empty()) return base::Fail("say in a line what ability is missing (ability)");
  if (words.empty() && expected.empty()) return base::Fail("give Tavi's words (words) or what he expected (expected)");

  learnState& st = d.learn();
  // Held until the save has succeeded or been rolled back, so no other call can match or change an
  // entry that may yet disappear.
  std::lock_guard lock(st.mu);
  base::Time now = st.now();
  protocol::LearnSaid said;
  said.words = learnLimit(words, 600);
  said.expected = learnLimit(expected, 600);
  said.session = learnLimit(base::TrimSpace(note.Session), 80);
  said.context = learnLimit(base::TrimSpace(note.Context), 400);
  said.heard = heard;
  said.conversation_id = conversationID;
  said.at = now;

  // Must come before matching and saving: with an unread list a repeat would look new, and saving
  // writes the whole list over the file.
  learnLoad(d, st);
  auto e = learnMatch(st.entries, ability, expected);
  bool created = e == nullptr;
  learnUndo undo;
  undo.created = created;
  undo.at = now;
  protocol::LearnEntry prior;
  if (e) {
    // Two records with different uses: `prior` restores the whole entry if the save below fails,
    // while `undo` keeps the state for a later learnForget.
    prior = *e;
    undo.state = e->state;
    undo.decided = e->decided_at;
    // A dismissed gap that comes up again returns to the list as pending, with its earlier notes
    // and count. Other states stay as they are.
    if (e->state == "dismissed") {
      e->state = "pending";
      e->decided_at = base::Time{};
    }
  } else {
    e = std::make_shared<protocol::LearnEntry>();
    e->id = "l" + randomHex(4);
    e->state = "pending";
    e->ability = learnLimit(ability, 200);
    e->expected = said.expected;
    e->first_at = now;
    st.entries.push_back(e);
  }
  undo.id = e->id;
  e->said.push_back(said);
  // Derived from the notes instead of incremented, so the two cannot drift apart.
  e->count = static_cast<int>(e->said.size());
  e->last_at = now;
  // An entry first noted without an expectation takes it from the first repeat that gives one.
  if (e->expected.empty()) e->expected = said.expected;

  if (auto saved = learnSave(d, st); !saved) {
    // The caller is told it was not noted, so the list must not keep it:
    // a retry would otherwise count the same gap twice.
    if (created) {
      // The new entry is still the last one, because the lock has been held since it was added.
      st.entries.pop_back();
    } else {
      *e = std::move(prior);
    }
    d.logf("learn: cannot save %s: %v", "learn.json", saved.error());
    return base::Fail(base::Errorf("it could not be saved: %v", saved.error()));
  }
  // One record per conversation, replaced by each note, so only the latest can be taken back.
  // Without a conversation id nothing is recorded, and a failed save never gets here.
  if (!conversationID.empty()) st.last[conversationID] = undo;
  return std::pair{*e, created};
}

// Takes back the conversation's latest note and returns the entry's ability. An empty text with
// false means there was no note, it was too old, or its entry is gone.
std::pair<std::string, bool> learnForget(Daemon& d, const std::string& conversationID) {
  learnState& st = d.learn();
  std::string ability;
  base::Status saved;
  {
    std::lock_guard lock(st.mu);
    learnLoad(d, st);
    auto rec = st.last.find(conversationID);
    if (rec == st.last.end() || st.now().Sub(rec->second.at) > kLearnTakeBack) return {"", false};
    // Copied first, because erasing the record invalidates `rec`. The record goes so that a second
    // request cannot remove an earlier note as well.
    learnUndo undo = rec->second;
    st.last.erase(rec);
    auto it = std::find_if(st.entries.begin(), st.entries.end(), [&](const auto& e) { return e->id == undo.id; });
    if (it == st.entries.end()) return {"", false};
    auto e = *it;
    ability = e->ability;
    // An entry the note created goes as a whole. So does one with no more than one note, which
    // also ensures that `said.back()` below has something to return.
    if (undo.created || e->said.size() <= 1) {
      st.entries.erase(it);
    } else {
      e->said.pop_back();
      e->count = static_cast<int>(e->said.size());
      e->last_at = e->said.back().at;
      // If the note had revived a dismissed entry, this makes it dismissed again, with the time of
      // that decision.
      if (!undo.state.empty()) {
        e->state = undo.state;
        e->decided_at = undo.decided;
      }
    }
    saved = learnSave(d, st);
  }
  // Logged after the lock is released. Unlike in learnAdd, a failed save is not rolled back: the
  // note is gone from the list in memory and the caller is told so.
  if (!saved) d.logf("learn: cannot save %s: %v", "learn.json", saved.error());
  return {ability, true};
}

json::Value Daemon::learnTool(const std::string& conversationID, const std::string& name,
                              const std::string& arguments) {
  learnNote note;
  // forget_gap and list_gaps take no arguments, so blank text is not an error. The other tools
  // then see empty fields and refuse them with their own message.
  if (!base::TrimSpace(arguments).empty()) {
    auto decoded = json::Decode<learnNote>(arguments);
    if (!decoded) return learnError("the arguments were not valid JSON");
    note = std::move(*decoded);
  }
  const std::string who = conversationID.empty() ? "-" : conversationID;
  if (name == "note_gap") {
    // Fetched before learnAdd takes the list's lock, which must not be held together with the call
    // state's.
    auto heard = learnHeard(conversationID);
    auto added = learnAdd(*this, note, conversationID, heard);
    if (!added) return learnError("Not noted: " + added.error().Message());
    const auto& [entry, created] = *added;
    logf("learn: %s noted %s (%q), %s, %d times", who, entry.id, entry.ability, created ? "new" : "a repeat",
         entry.count);
    recordPellora("tool_result", "learn", "Noted to learn: " + entry.ability, false);
    learnChanged();
    json::Value out{{"noted", true}, {"id", entry.id}, {"ability", entry.ability}, {"times", entry.count}};
    if (created) {
      out["next"] = "Confirm in a few words, such as \"Noted, I'll add that to things to learn.\" Nothing more.";
    } else {
      out["already_known"] = true;
      out["next"] = base::Sprintf(
          "It was already on the list; this is time %d. Confirm in a few words, such as \"Noted, that's come up "
          "before.\" Nothing more.",
          entry.count);
    }
    return out;
  }
  if (name == "list_gaps") {
    auto pending = learnList({"pending"});
    if (pending.empty()) {
      return json::Value{{"count", 0}, {"summary", "There is nothing on the list of things to learn."}};
    }
    // The same clock that stamped the notes, so the ages also hold when a test replaces it.
    base::Time now = learn().now();
    json::Value things = json::Value::array();
    for (const auto& e : pending) {
      json::Value one{{"id", e.id}, {"ability", e.ability}, {"times", e.count}, {"last", learnAgo(e.last_at, now)}};
      if (!e.expected.empty()) one["expected"] = e.expected;
      if (!e.said.empty()) {
        // May be empty, since a note can be accepted with an expectation alone.
        one["his_words"] = e.said.back().words;
        if (!e.said.back().session.empty()) one["session"] = e.said.back().session;
      }
      if (!e.error.empty()) one["last_filing_failed"] = e.error;
      things.push_back(std::move(one));
    }
    return json::Value{
        {"count", pending.size()},
        {"things_to_learn", std::move(things)},
        {"how_to_say_it",
         "One at a time, most often hit first. Say the first in one short sentence (what you couldn't do, and how "
         "many times if more than once), then ask \"Build that?\". \"Build that\" or \"yes\": approve_gap with its "
         "id. \"Drop it\" or \"no\": dismiss_gap. \"Skip\" or \"next\": the next one, no tool. Stop when he moves "
         "on or the list ends."}};
  }
  if (name == "forget_gap") {
    auto [ability, taken] = learnForget(*this, conversationID);
    if (!taken) {
      return json::Value{
          {"forgotten", false},
          {"why", "Nothing noted in this call in the last few minutes to take back. Just carry on."}};
    }
    logf("learn: %s took back the note for %q", who, ability);
    learnChanged();
    return json::Value{{"forgotten", true}, {"next", "Say \"okay\" or nothing at all, and carry on."}};
  }
  if (name == "approve_gap") {
    // The background context keeps the end of a call from cancelling the filing; `fileLimit`
    // bounds how long gh may run. This call waits for the outcome, because the answer needs the
    // issue number.
    auto [entry, st] = learnApprove(*this, base::Context::Background(), note.ID);
    if (!st) {
      return json::Value{{"filed", false},
                         {"why", st.error().Message()},
                         {"next", "Say in a few words that it could not be filed and why; it stays on the list."}};
    }
    return json::Value{{"filed", true},
                       {"issue", entry.issue},
                       {"ability", entry.ability},
                       {"next", base::Sprintf("Say in a few words that it is filed as issue %d.", entry.issue)}};
  }
  if (name == "dismiss_gap") {
    auto [entry, st] = learnDismiss(*this, note.ID);
    if (!st) return json::Value{{"dismissed", false}, {"why", st.error().Message()}};
    return json::Value{
        {"dismissed", true}, {"ability", entry.ability}, {"next", "Say \"dropped\" or the like, in a word or two."}};
  }
  return learnError("no tool called " + name);
}

// An approval may wait on gh, so it is handed to goForApp and the handler returns at once. A
// dismissal only changes the list and runs here.
void Daemon::handleLearnControl(const clientRef& client, const protocol::LearnControl& message) {
  if (message.action == "approve") {
    (void)goForApp(client, [this, id = message.id] {
      auto approved = learnApprove(*this, base::Context::Background(), id);
      if (!approved.second) {
        logf("learn: approve of %s from a client: %v", id, approved.second.error());
        // After a refusal the apps are sent the list as it stands, so that what they show agrees
        // with it again.
        learnChanged();
      }
    });
    return;
  }
  if (message.action == "dismiss") {
    auto dismissed = learnDismiss(*this, message.id);
    if (!dismissed.second) {
      logf("learn: dismiss of %s from a client: %v", message.id, dismissed.second.error());
      learnChanged();
    }
    return;
  }
  logf("learn: client sent unknown learn_control action %q, ignoring", message.action);
}

}  // namespace pellora::daemon
