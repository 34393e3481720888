// Reading one turn aloud to one app: the turn's spoken summary or the
// agent's whole answer, cut into parts (the first short, so that audio
// comes soon), each made in the session's voice and sent the moment it is
// ready as a "speech" message and its audio frame. Finished readings are
// replayed from a small cache.
#include "daemon/speech/readaloud.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "convo/turn.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/turn/summaries.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"
#include "json/record.h"
#include "voice/engine.h"
#include "voice/queue.h"
#include "voice/report.h"
#include "voice/speech_text.h"

namespace pellora::daemon {

namespace {

// Turns a request from an app into a series of speech messages with audio, and keeps at most one
// running reading per app. A request is first registered, which cancels the app's earlier reading
// and yields a context, and then runs in the background under that context. It is either replayed
// from the cache or synthesized part by part, each part being sent before the next is made.
// Completion and failure remove the registration through the same stop function that a closing
// connection uses.
constexpr int kFirstPartChars = 160;
constexpr int kLaterPartChars = 420;
constexpr std::int64_t kAnswerTailBytes = 33554432;
// Applies to each part separately, so a long answer may take far longer than this in total.
constexpr base::Duration kPartLimit = base::seconds(60);

// Shortens ids for the log; a string of fewer than eight characters comes back whole.
std::string cut8(const std::string& s) { return s.substr(0, 8); }

}  // namespace

base::Context readings::start(const std::shared_ptr<hubClient>& client, const std::string& requestID) {
  base::Context ctx = base::Context::Background().WithCancel();
  {
    std::lock_guard lock(mu);
    auto it = active.find(client.get());
    // The old reading's context is cancelled before its record is replaced, since afterwards
    // nothing in the table would lead to it.
    if (it != active.end()) it->second.ctx.Cancel();
    active.insert_or_assign(client.get(), run{requestID, ctx});
  }
  base::Signal closed = client->closed();
  const hubClient* raw = client.get();
  // The watcher ends when the connection closes or the reading's context is cancelled. It passes
  // its own request id to stop, so a late watcher cannot cancel a newer reading of the same app.
  // The raw pointer serves as a table key and is not dereferenced.
  auto watching = watchers.Go([this, closed, ctx, raw, requestID] {
    if (closed.Wait(ctx)) stop(raw, requestID);
  });
  (void)watching;
  return ctx;
}

readings::~readings() {
  {
    std::lock_guard lock(mu);
    for (auto& [client, running] : active) running.ctx.Cancel();
  }
  // Waits with the mutex released: a watcher that is just entering stop needs it, and holding it
  // here would deadlock.
  watchers.Wait();
}

void readings::stop(const hubClient* client, const std::string& requestID) {
  std::lock_guard lock(mu);
  auto it = active.find(client);
  if (it == active.end()) return;
  if (!requestID.empty() && requestID != it->second.requestID) return;
  it->second.ctx.Cancel();
  active.erase(it);
}

// Hands out shared ownership, so a replay can go on without the lock even if the reading is
// evicted meanwhile.
std::optional<std::shared_ptr<const std::vector<readingPart>>> readings::cached(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void readings::remember(const std::string& key, std::vector<readingPart> parts) {
  std::lock_guard lock(mu);
  // A key is queued once, on first storing; a second queue entry for it would make the eviction
  // below count it twice. Storing again replaces the parts but keeps the place in the queue, so
  // the thirteenth key evicts the one stored first, however recently that was replayed.
  if (!cache.count(key)) order.push_back(key);
  cache[key] = std::make_shared<const std::vector<readingPart>>(std::move(parts));
  while (order.size() > kCachedReadings) {
    cache.erase(order.front());
    order.pop_front();
  }
}

void Daemon::handleSpeechRequest(const clientRef& client, const protocol::SpeechRequest& request) {
  base::Context ctx = readings->start(client, request.request_id);
  auto started = goForApp(client, [this, ctx, client, request] { readAloud(ctx, client, request); });
  // With no task running, nothing else would end this registration before the connection closes or
  // another request comes.
  if (!started) readings->stop(client.get(), request.request_id);
}

void Daemon::readAloud(const base::Context& ctx, const clientRef& client, const protocol::SpeechRequest& request) {
  protocol::Speech tmpl;
  tmpl.request_id = request.request_id;
  tmpl.session_id = request.session_id;
  tmpl.turn_id = request.turn_id;
  tmpl.kind = request.kind;
  // Ends a reading with an error message marked as the last one, carrying the index of the part
  // that failed, and then frees the app's registration.
  auto fail = [&](int part, const std::string& sentence) {
    logf("reading %s %s of %s: %s", request.kind, cut8(request.turn_id), cut8(request.session_id), sentence);
    protocol::Speech msg = tmpl;
    msg.part = part;
    msg.last = true;
    msg.error = sentence;
    sendTo(client, json::ToValue(msg));
    readings->stop(client.get(), request.request_id);
  };

  std::optional<registry::Session> s = reg->Get(request.session_id);
  if (!s) {
    std::string target = resolveTarget(request.session_id);
    if (!target.empty()) s = reg->Get(target);
  }
  if (!s) return fail(0, "that session is not known");

  const std::string voiceName = s->Identity.voice;
  // Uses the id of the session found, not the one asked for, so different ways of naming a session
  // share an entry. The voice belongs to the key because a changed voice needs new audio.
  const std::string key = base::Join(std::vector<std::string>{request.kind, s->SessionID, request.turn_id, voiceName}, "|");
  if (auto parts = readings->cached(key)) {
    const auto& list = **parts;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Returning without stop is enough here: whatever cancelled the context has already removed
      // or replaced the registration.
      if (ctx.Done()) return;
      sendPart(client, static_cast<int>(i), i + 1 == list.size(), tmpl, list[i]);
    }
    readings->stop(client.get(), request.request_id);
    return;
  }

  std::string text;
  if (request.kind == "summary") {
    for (const auto& summary : summaries->list(s->SessionID)) {
      // If several summaries carry this turn id, the last in the list is read.
      if (summary.turn_id == request.turn_id) text = voice::Prepare(summary.text);
    }
  } else if (request.kind == "answer") {
    if (!s->TranscriptPath.empty()) {
      const harness::Set& set = harnesses ? *harnesses : harnesses::Standard();
      text = voice::PrepareForReading(
          convo::ReadEntryText(set.ParserFor(s->TranscriptPath), s->TranscriptPath, request.turn_id, kAnswerTailBytes));
    }
  } else {
    return fail(0, base::Sprintf("unknown kind %q", request.kind));
  }
  if (base::TrimSpace(text).empty()) return fail(0, "there is nothing to read for that turn");

  // The shared reference keeps the engine alive for the whole reading, as the pointer cast from it
  // does not. A missing queue gives a null engine, for which the cast also yields null, so both
  // cases meet in one failure.
  std::shared_ptr<voice::Engine> engine = queue ? queue->EngineRef() : nullptr;
  auto* synth = dynamic_cast<voice::Synthesizer*>(engine.get());
  if (!synth) return fail(0, "the speech engine cannot make audio for the app");

  std::vector<std::string> texts = voice::ReadingParts(text, kFirstPartChars, kLaterPartChars);
  const base::SteadyTime start = base::SteadyNow();
  std::vector<readingPart> made;
  const int n = static_cast<int>(texts.size());
  for (int i = 0; i < n; ++i) {
    base::Context limit = ctx.WithTimeout(kPartLimit);
    auto clip = synth->Synthesize(limit, texts[i], voiceName);
    limit.Cancel();
    // Checked before the clip, because cancelling can also make synthesis fail, and a cancelled
    // reading should end without an error message. A part that took longer than its own limit
    // leaves this context untouched and is reported below.
    if (ctx.Done()) {
      logf("reading %s %s: cancelled after %d of %d parts", request.kind, cut8(request.turn_id), i, n);
      return;
    }
    if (!clip || clip->Audio.empty()) return fail(i, "the speech could not be made");
    readingPart part{texts[i], clip->Audio, clip->Type, {}};
    part.words = wordTimings(base::Sprintf("reading %s part %d", cut8(request.turn_id), i), part.text, part.audio,
                             part.contentType);
    made.push_back(part);
    if (i == 0) {
      logf("reading %s %s of %s: first part ready in %s, %d parts, voice %q", request.kind, cut8(request.turn_id),
           cut8(s->SessionID), voice::roundToMillisecond(base::SteadyNow() - start), n, voiceName);
    }
    sendPart(client, i, i == n - 1, tmpl, part);
  }
  // Reached after the loop has made every part, so readings cut short by an error or a
  // cancellation are not cached.
  readings->remember(key, std::move(made));
  readings->stop(client.get(), request.request_id);
}

void Daemon::sendPart(const clientRef& client, int index, bool last, const protocol::Speech& tmpl,
                      const readingPart& part) {
  protocol::Speech msg = tmpl;
  msg.part = index;
  msg.last = last;
  msg.text = part.text;
  msg.audio_format = part.contentType;
  msg.words = part.words;
  // The id ties the message to its audio frame: request "a1", part 0 gives "ra1.0". A replay gets
  // new ids because the template carries the new request's id.
  msg.audio_id = base::Sprintf("r%s.%d", tmpl.request_id, index);
  auto frame = protocol::EncodeAudioFrame(msg.audio_id, part.audio);
  if (!frame) {
    msg.audio_id.clear();
    msg.error = "the speech could not be sent";
    msg.last = true;
    hub->sendOne(client, json::ToValue(msg));
    return;
  }
  hub->sendOne(client, json::ToValue(msg), std::string(frame->begin(), frame->end()));
}

}  // namespace pellora::daemon
