// App message dispatch: every message an app sends is read by its type,
// checked against the pairing rules, decoded, checked for the members it
// cannot do without, and handed to the feature that owns it. A bad message
// is logged and dropped; the connection goes on.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/taskgroup.h"
#include "daemon/core/hub.h"
#include "daemon/core/unavailable.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/scenes/scenes.h"
#include "daemon/speech/readaloud.h"
#include "harness/harness.h"
#include "json/record.h"
#include "protocol/actions.h"
#include "protocol/envelope.h"
#include "protocol/feed.h"
#include "protocol/flow.h"
#include "protocol/pairing.h"
#include "protocol/permission.h"
#include "protocol/presence.h"
#include "protocol/question.h"
#include "protocol/scene.h"
#include "protocol/speech.h"

namespace pellora::daemon {

namespace {

// The command and its follow-up are timed one after the other, each from its own start, so a slash
// command that has a follow-up is allowed 30 + 45 = 75 seconds in all.
constexpr base::Duration kSlashCommandLimit = base::seconds(30);
constexpr base::Duration kFollowUpLimit = base::seconds(45);
constexpr base::Duration kStartSessionLimit = base::seconds(40);
constexpr base::Duration kPeerAnswerLimit = base::seconds(30);
// A message type is the app's own text: logged quoted, and no longer than
// any real type.
constexpr std::size_t kLoggedTypeCut = 64;
// How many refusals a minute an unpaired app's connection survives.
constexpr int kRefusalsAllowed = 20;
constexpr base::Duration kRefusalWindow = base::minutes(1);
const std::string kUnavailable = notAvailable("that");

// An id shorter than eight characters comes back whole, since substr from position 0 cuts to what
// is there and does not throw.
std::string shortID(const std::string& id) { return id.substr(0, 8); }
// Keeps an empty member visible in a log line, where it would otherwise leave a gap between two
// words.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// What one message type needs: its decoding, its needed members and its
// handler, as one function of the raw bytes.
using messageHandler = std::function<void(Daemon&, const clientRef&, const json::Value&)>;

// Decodes `value` as T and checks that every member `needs` names is set;
// nullopt (after logging the malformed line) when it fails.
template <class T, class... Needs>
std::optional<T> decodeChecked(Daemon& d, std::string_view type, const json::Value& value, Needs T::*... needs) {
  // The record is looked into only after decoding succeeded. The fold then walks the needed
  // members in order and stops testing at the first empty one. With no members named the fold is
  // empty and a decoded record passes as it is. A needed member must be of a type that has
  // empty(), such as a string.
  auto record = json::DecodeValue<T>(value);
  bool ok = record.has_value();
  if (ok) ((ok = ok && !((*record).*needs).empty()), ...);
  if (!ok) {
    d.logf("client sent a malformed %s, ignoring", type);
    return std::nullopt;
  }
  return std::move(*record);
}

// Wraps a typed handler as a messageHandler: the returned function decodes, checks and then calls
// `act`, or does nothing more once decodeChecked has logged a failure. `type` is kept as a view,
// so it must point at text that outlives the table, as the string literals below do. A member not
// named in `needs` may reach the handler empty, and the handler has to allow for that.
template <class T, class... Needs>
messageHandler on(std::string_view type, std::function<void(Daemon&, const clientRef&, T)> act, Needs T::*... needs) {
  return [type, act = std::move(act), needs...](Daemon& d, const clientRef& c, const json::Value& v) {
    if (auto record = decodeChecked<T>(d, type, v, needs...)) act(d, c, std::move(*record));
  };
}

// Queues an answer for the one app.
template <class T>
void answer(Daemon& d, const clientRef& c, const T& record) {
  // The record becomes JSON here, on the calling thread, so the caller's copy may go away as soon
  // as this returns.
  d.sendTo(c, json::ToValue(record));
}

// Maps a message type to its handler. Handlers run on the thread that called handleClientMessage,
// so one that may take long has to pass its work to goForApp or to the background group, or the
// app's next message waits for it. The type stands twice in most entries: the key decides the
// dispatch, the argument of on() is just what the malformed line logs, and the two must be kept
// equal.
const std::map<std::string, messageHandler, std::less<>>& messageTable() {
  using namespace protocol;
  // Built on the first call and not deleted, so a message handled while the process is exiting
  // still finds a whole table.
  static auto* table = new std::map<std::string, messageHandler, std::less<>>{
      {"heard", on<Heard>("heard", [](Daemon& d, const clientRef& c, Heard h) { d.handleHeard(c, h); })},
      {"reply", on<Reply>("reply", [](Daemon& d, const clientRef& c, Reply r) { d.replyFromClient(c, r); })},
      {"presence", on<Presence>("presence", [](Daemon& d, const clientRef& c, Presence p) { d.handlePresence(c, p); })},
      {"playback", on<Playback>(
                       "playback", [](Daemon& d, const clientRef& c, Playback p) { d.handlePlayback(c, p); },
                       &Playback::audio_id)},
      {"live_call", on<LiveCall>(
                        "live_call", [](Daemon& d, const clientRef& c, LiveCall m) { d.handleLiveCall(c, m); },
                        &LiveCall::conversation_id)},
      {"utterance", on<Utterance>("utterance",
                                  [](Daemon& d, const clientRef& c, Utterance u) { d.utteranceFromClient(c, u); })},
      {"card_ended", on<CardEnded>("card_ended", [](Daemon& d, const clientRef&, CardEnded m) { d.handleCardEnded(m); })},
      {"card_token", on<CardToken>("card_token", [](Daemon& d, const clientRef&, CardToken m) { d.handleCardToken(m); })},
      {"unplayable", on<Unplayable>("unplayable",
                                    [](Daemon& d, const clientRef& c, Unplayable u) { d.handleUnplayable(c, u); })},
      {"backlog_play", on<BacklogPlay>("backlog_play",
                                       [](Daemon& d, const clientRef& c, BacklogPlay p) { d.handleBacklogPlay(c, p); })},
      {"backlog_skip", [](Daemon& d, const clientRef& c, const json::Value&) { d.handleBacklogSkip(c); }},
      {"backlog_stop", [](Daemon& d, const clientRef& c, const json::Value&) { d.handleBacklogStop(c); }},
      {"flow_control", on<FlowControl>(
                           "flow_control",
                           [](Daemon& d, const clientRef&, FlowControl c) {
                             // A control may wait on the flow's owner: a task of its own.
                             (void)d.background->Go([&d, c] { d.flows->flowControl(c, "touch"); });
                           },
                           &FlowControl::action)},
      {"live_relayed", on<LiveRelayed>(
                           "live_relayed",
                           [](Daemon& d, const clientRef& c, LiveRelayed m) { d.handleLiveRelayed(c, m); },
                           &LiveRelayed::relay_id)},
      {"mute_session", on<MuteSession>(
                           "mute_session",
                           [](Daemon& d, const clientRef&, MuteSession m) { d.handleMuteMessage(m); },
                           &MuteSession::session_id)},
      {"learn_control", on<LearnControl>(
                            "learn_control",
                            [](Daemon& d, const clientRef& c, LearnControl m) { d.handleLearnControl(c, m); },
                            &LearnControl::id)},
      {"rollup_action", on<RollupAction>("rollup_action", [](Daemon& d, const clientRef& c, RollupAction a) {
                          d.handleRollupAction(c, a);
                        })},
      {"scene_request", on<SceneRequest>(
                            "scene_request",
                            [](Daemon& d, const clientRef& c, SceneRequest req) {
                              // A slow plugin must not hold up the app's other messages.
                              (void)d.goForApp(c, [&d, c, req] { handleSceneRequest(d, c, req); });
                            },
                            &SceneRequest::plugin)},
      {"slash_command", on<SlashCommand>(
                            "slash_command",
                            [](Daemon& d, const clientRef& c, SlashCommand cmd) {
                              (void)d.goForApp(c, [&d, c, cmd] {
                                // The time limit starts when the task runs, not when the message
                                // came in. It hangs off the background context, so it ends by its
                                // own 30 seconds or by the Cancel below.
                                auto limit = base::Context::Background().WithTimeout(kSlashCommandLimit);
                                auto result = d.driverFor(cmd.session_id).RunSlashCommand(limit, cmd);
                                limit.Cancel();
                                d.scoreSlashCommand(cmd.text, result.status.ok);
                                // The app gets its status before the follow-up starts, so it does
                                // not wait up to another 45 seconds for work that cannot change
                                // the answer.
                                answer(d, c, result.status);
                                // A result without a follow-up holds an empty function, and
                                // calling that would throw.
                                if (result.follow_up) {
                                  auto followLimit = base::Context::Background().WithTimeout(kFollowUpLimit);
                                  result.follow_up(followLimit);
                                  followLimit.Cancel();
                                }
                              });
                            },
                            &SlashCommand::session_id)},
      {"speech_cancel", on<SpeechCancel>("speech_cancel", [](Daemon& d, const clientRef& c, SpeechCancel s) {
                          d.readings->stop(c.get(), s.request_id);
                        })},
      {"start_session", on<StartSession>("start_session",
                                         [](Daemon& d, const clientRef& c, StartSession s) {
                                           (void)d.goForApp(c, [&d, c, s] {
                                             // Starting a session can take most of this limit,
                                             // which is why it runs as a task of the app. Whatever
                                             // startSession returns, success or failure, is sent
                                             // back as the one answer.
                                             auto limit =
                                                 base::Context::Background().WithTimeout(kStartSessionLimit);
                                             auto st = d.startSession(limit, s);
                                             limit.Cancel();
                                             answer(d, c, st);
                                           });
                                         })},
      {"push_register", on<PushRegister>("push_register",
                                         [](Daemon& d, const clientRef&, PushRegister m) {
                                           d.registerDeviceTokenIn(m.token, m.environment);
                                         })},
      {"feed_subscribe",
       on<FeedSubscribe>("feed_subscribe",
                         [](Daemon& d, const clientRef& c, FeedSubscribe f) { d.handleFeedSubscribe(c, f); })},
      {"rename_session", on<RenameSession>(
                             "rename_session",
                             [](Daemon& d, const clientRef& c, RenameSession r) {
                               // The status repeats the session id so that the app can tell which
                               // rename it belongs to. On success it carries the name
                               // renameSession returned, which need not be the text the app sent;
                               // on failure it carries the error's message and leaves the name
                               // unset.
                               RenameStatus st;
                               st.session_id = r.session_id;
                               auto renamed = d.renameSession(r.session_id, r.name);
                               st.ok = renamed.has_value();
                               if (renamed) st.name = *renamed;
                               else st.error = renamed.error().Message();
                               answer(d, c, st);
                             },
                             &RenameSession::session_id)},
      {"speech_request", on<SpeechRequest>(
                             "speech_request",
                             [](Daemon& d, const clientRef& c, SpeechRequest r) { d.handleSpeechRequest(c, r); },
                             &SpeechRequest::request_id, &SpeechRequest::turn_id)},
      {"unmute_session", on<UnmuteSession>(
                             "unmute_session",
                             [](Daemon& d, const clientRef&, UnmuteSession m) { d.handleUnmuteMessage(m); },
                             &UnmuteSession::session_id)},
      {"question_answer", on<QuestionAnswer>(
                              "question_answer",
                              [](Daemon& d, const clientRef& c, QuestionAnswer q) {
                                // Logs how many answers came, not what they say. The question id
                                // may be empty here, since the session id is the one member this
                                // message must have.
                                d.logf("question: answer to %s for session %s from a client, %d answers",
                                       orDash(q.question_id), shortID(q.session_id), q.answers.size());
                                // The session's driver decides whether the answer took. This runs
                                // without a task, so the app's next message is not read from the
                                // table until the driver returns.
                                auto st = d.driverFor(q.session_id).AnswerQuestion(q);
                                // Scored only when the driver accepted the answer, so a late or
                                // refused one does not count as answered from the app. The status
                                // goes back either way.
                                if (st.ok) d.scoreAppAnswered(q.session_id);
                                answer(d, c, st);
                              },
                              &QuestionAnswer::session_id)},
      {"scorecard_event", on<ScorecardEvent>("scorecard_event", [](Daemon& d, const clientRef& c, ScorecardEvent e) {
         d.scoreEventFromApp(c, e);
       })},
      {"attention_result", on<AttentionResult>(
                               "attention_result",
                               [](Daemon& d, const clientRef& c, AttentionResult r) { d.handleAttentionResult(c, r); },
                               &AttentionResult::attention_id)},
      {"commands_request", on<CommandsRequest>(
                               "commands_request",
                               [](Daemon& d, const clientRef& c, CommandsRequest r) {
                                 answer(d, c, d.sessionCommands(r.session_id));
                               },
                               &CommandsRequest::session_id)},
      {"feed_unsubscribe",
       on<FeedUnsubscribe>("feed_unsubscribe",
                           [](Daemon& d, const clientRef& c, FeedUnsubscribe f) { d.handleFeedUnsubscribe(c, f); })},
      {"interrupt_session",
       on<InterruptSession>(
           "interrupt_session",
           [](Daemon& d, const clientRef& c, InterruptSession i) { answer(d, c, d.driverFor(i.session_id).Interrupt(i.session_id)); },
           &InterruptSession::session_id)},
      {"permission_verdict", on<PermissionVerdict>(
                                 "permission_verdict",
                                 [](Daemon& d, const clientRef& c, PermissionVerdict v) {
                                   // Only the session id is checked before this point, so the
                                   // behaviour and the request id may be empty and are logged as a
                                   // dash.
                                   d.logf("permission: verdict %s on %s for session %s from a client", orDash(v.behavior),
                                          orDash(v.request_id), shortID(v.session_id));
                                   // Follows the same path as a question's answer: the driver
                                   // rules on it, an accepted verdict is scored, and the status is
                                   // sent whether it was accepted or not.
                                   auto st = d.driverFor(v.session_id).AnswerPermission(v);
                                   if (st.ok) d.scoreAppAnswered(v.session_id);
                                   answer(d, c, st);
                                 },
                                 &PermissionVerdict::session_id)},
      {"peer_message_answer", on<PeerMessageAnswer>(
                                  "peer_message_answer",
                                  [](Daemon& d, const clientRef& c, PeerMessageAnswer p) {
                                    (void)d.goForApp(c, [&d, c, p] {
                                      // Unlike the slash command and the session start, this limit
                                      // is derived from the daemon's running context, so it can
                                      // end with that context as well as after its 30 seconds.
                                      auto limit = d.runningContext().WithTimeout(kPeerAnswerLimit);
                                      PeerMessageStatus st = d.answerPeerMessage(limit, p);
                                      if (st.ok) d.scoreAppAnswered(p.session_id);
                                      answer(d, c, st);
                                      limit.Cancel();
                                    });
                                  },
                                  &PeerMessageAnswer::session_id)},
      {"conversation_mode_set", on<ConversationModeSet>("conversation_mode_set",
                                                        [](Daemon& d, const clientRef& c, ConversationModeSet m) {
                                                          d.handleConversationModeSet(c, m);
                                                        })},
  };
  // The four style messages decode both of their records.
  static const bool styles = [] {
    // Runs once, as the initialiser of a static declared after the table, so the table exists by
    // then and no caller gets it before the four entries are in. The lambda copies a pointer to a
    // string literal, which stays valid after the loop has ended.
    for (const char* type : {"style_get", "style_set", "style_reset", "style_project"}) {
      (*table)[type] = [type](Daemon& d, const clientRef& c, const json::Value& v) {
        // Both records are read from the same message and each takes its own members. A message
        // that fails either decoding is dropped, even when its type has use for just one of them.
        auto set = json::DecodeValue<StyleSet>(v);
        auto project = json::DecodeValue<StyleProject>(v);
        if (!set || !project) {
          d.logf("client sent a malformed %s, ignoring", type);
          return;
        }
        d.handleStyleMessage(c, type, *set, *project);
      };
    }
    return true;
  }();
  (void)styles;
  return *table;
}

}  // namespace

void Daemon::sendTo(const clientRef& client, const json::Value& value) { hub->sendOne(client, value); }

// Runs `fn` on the background group while holding one of the app's task slots. The slot goes back
// exactly once: by the task after `fn`, or here when the group did not start the task. `fn` runs
// after the handler that made it has returned, so it must own copies of the client and the
// message; the daemon it refers to has to outlive the task.
base::Status Daemon::goForApp(const clientRef& client, std::function<void()> fn) {
  // A closed app's reader reads no more: its last message runs without a
  // slot.
  bool slot = client->takeTaskSlot();
  // The client is captured by value, which keeps it alive until its slot has been given back, even
  // if the connection is gone by then.
  auto started = background->Go([client, slot, fn = std::move(fn)] {
    fn();
    if (slot) client->giveTaskSlot();
  });
  // The lambda that would have returned the slot will not run, so without this line each failed
  // start would cost the app a slot for good.
  if (!started && slot) client->giveTaskSlot();
  return started;
}

// Takes one message through parsing, the envelope, the pairing check and the table, in that order,
// and leaves at the first step that fails. The handler gets the value parsed here, so the bytes
// are parsed once and then decoded twice: first for the type, later as the full record.
void Daemon::handleClientMessage(const clientRef& client, std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  std::optional<protocol::Envelope> envelope;
  // An array, string, number or boolean stops here. A bare null is passed on to the decoder along
  // with objects, so later code cannot take the message for an object without asking.
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    if (auto e = json::DecodeValue<protocol::Envelope>(*parsed)) envelope = std::move(*e);
  }
  if (!envelope) {
    logf("client sent undecodable JSON, ignoring");
    return;
  }
  const std::string& type = envelope->type;
  // Comes before the table lookup, so a type the daemon does not know can also be refused and
  // counted for an unpaired app, instead of being logged as unknown.
  if (!mayAct(*client, type)) {
    refuseUnpaired(client, type, *parsed);
    return;
  }
  const auto& table = messageTable();
  auto it = table.find(type);
  if (it == table.end()) {
    logf("client sent unknown message %q, ignoring", base::OutsideText(type, kLoggedTypeCut));
    return;
  }
  it->second(*this, client, *parsed);
}

// Counts the refusal against the connection, then either closes it or tells the app why. Called
// from handleClientMessage after mayAct said no, so the message is parsed but not checked beyond
// its envelope.
void Daemon::refuseUnpaired(const clientRef& client, const std::string& type, const json::Value& message) {
  logf("pairing: refused %q from unpaired client %d", base::OutsideText(type, kLoggedTypeCut), client->id);
  // An app that keeps sending what it may not is not an app that pairs:
  // past a few refusals a minute its connection ends.
  auto now = std::chrono::steady_clock::now();
  // The window is fixed, not sliding: it starts at the first refusal and the count begins anew
  // with the first one that comes more than a minute later. With the first refusal at 0 s, one at
  // 61 s sets the count to 0 and is then counted as 1. The steady clock keeps a change of the
  // system time from stretching or cutting the window.
  if (client->refused == 0 || now - client->refusedSince > kRefusalWindow) {
    client->refused = 0;
    client->refusedSince = now;
  }
  // Counted before it is compared, so refusals 1 to 20 in a window are answered and the 21st
  // closes the connection without an answer.
  if (++client->refused > kRefusalsAllowed) {
    logf("pairing: closing unpaired client %d, refused %d times within %v", client->id, client->refused,
         kRefusalWindow);
    client->close();
    return;
  }
  std::string sentence(protocol::kUnpairedRefusal);
  // Reads an id from a message that no record has checked yet. The order of the tests matters: a
  // null has no members, a const lookup of a missing key is not allowed, and get would throw on a
  // number. Each of these cases gives an empty string.
  auto idOf = [&](const char* key) {
    return message.is_object() && message.contains(key) && message[key].is_string() ? message[key].get<std::string>()
                                                                                  : std::string();
  };
  // A refused reply that has an id first gets its own failed status, so the app can mark that very
  // reply. A message with "reply_id":"r1" therefore queues two records: the status for r1, then
  // the general refusal below. Without an id there is nothing to match, and just the general one
  // is sent.
  if (type == "reply" && !idOf("reply_id").empty()) {
    protocol::ReplyStatus st;
    st.reply_id = idOf("reply_id");
    st.state = protocol::ReplyState::kFailed;
    st.detail = sentence;
    st.ts = base::Time::Now();
    (void)client->send.TrySend(outbound::text(json::ToValue(st)));
  }
  // The same for an utterance, whose status has an error text in place of a state and a detail.
  if (type == "utterance" && !idOf("utterance_id").empty()) {
    protocol::UtteranceStatus st;
    st.utterance_id = idOf("utterance_id");
    st.error = sentence;
    st.ts = base::Time::Now();
    (void)client->send.TrySend(outbound::text(json::ToValue(st)));
  }
  // Sent for every refusal that did not close the connection, whatever the type. It names the type
  // in full, where the log line cuts it. The result of the sends is ignored, so a refusal that
  // cannot be queued is lost and the app may simply be refused again.
  protocol::PairingRequired refused;
  refused.refused = type;
  refused.detail = sentence;
  (void)client->send.TrySend(outbound::text(json::ToValue(refused)));
}

}  // namespace pellora::daemon
