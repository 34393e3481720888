// Keeping a briefing that was not heard live: a waiting-briefing record in
// the backlog with its first-guess traits, handed on to model sorting, its
// speech made ahead, the digest of the waiting set made ahead, a push to
// the phone, and the ranked backlog sent to every app. Nothing here waits
// for a model, a speech engine or the phone.
#include "backlog/audio.h"
#include "backlog/store.h"
#include "base/taskgroup.h"
#include "base/utf8.h"
#include "brief/siri.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "daemon/turn/backlog.h"
#include "identity/identity.h"
#include "push/push.h"

namespace pellora::daemon {

namespace {

// retainBacklogFor turns an answer into an item and passes it to keepBriefing, which saves it
// before starting anything that depends on it: sorting, speech, scene, digest and alert, with the
// new ranking broadcast last. If saving fails, none of these steps run. Conversation mode changes
// the path, replacing the push with an attention note and leaving out speech and digest made
// ahead. pushBriefing does its shortening and sending in a background task.
constexpr base::Duration kPushLimit = base::seconds(15);
constexpr base::Duration kDigestAfterKeep = base::seconds(5);

}  // namespace

protocol::BacklogItem Daemon::backlogItem(const std::string& id, const protocol::Answer& answer,
                                          const std::string& text, const registry::Session& s) {
  protocol::BacklogItem item;
  item.id = id;
  item.session_id = answer.session_id;
  item.turn_id = answer.turn_id;
  item.project = answer.project;
  item.cwd = answer.cwd;
  // A session without a voice gets its identity from ensureIdentity, so the item does not carry an
  // unfinished one.
  item.identity = s.Identity.voice.empty() ? ensureIdentity(s, answer.project) : s.Identity;
  item.text = text;
  item.needs_input = answer.needs_input;
  item.ts = answer.ts.IsZero() ? base::Time::Now() : answer.ts;
  return item;
}

void Daemon::retainBacklogFor(const registry::Session& s, const protocol::Answer& answer, const std::string& text,
                              const std::string& via) {
  std::string id = nextUtteranceID();
  scoreBriefingKept(id, answer.session_id, via);
  // No audio is passed, so keepBriefing has speech made ahead unless conversation mode is on.
  keepBriefing(backlogItem(id, answer, text, s), {}, "");
}

void Daemon::broadcastBacklog() {
  protocol::Backlog frame;
  frame.backlog = protocol::RankBacklog(backlog->Items());
  hub->broadcast(frame);
}

// For changes to items already stored. The digest is rebuilt after 1 second here, against 5 after
// a new briefing is kept.
void Daemon::backlogChanged() {
  cardChanged();
  broadcastBacklog();
  scheduleDigest(base::seconds(1));
}

void Daemon::keepBriefing(protocol::BacklogItem item, const std::vector<std::uint8_t>& audio,
                          const std::string& format) {
  {
    std::lock_guard lock(mu);
    // A digest made earlier does not include this briefing, so it is dropped before the item is
    // stored.
    kept->cachedDigest.reset();
  }
  base::SteadyTime began = base::SteadyNow();
  item = traitsNow(std::move(item));
  base::Duration guessed = base::SteadyNow() - began;
  // Either error ends the work here; the kind only decides what is logged.
  if (auto st = backlog->Enqueue(item); !st) {
    // Too old to keep: nothing is made or sent for it.
    if (st.error().Kind() == base::ErrorKind::kInvalid) {
      logf("backlog: briefing %s from %s (%s) not kept: %v", item.id, item.identity.name, item.project, st.error());
      return;
    }
    logf("backlog: saving briefing: %v", st.error());
    return;
  }
  logf("backlog: retained briefing %s from %s (%s), %d waiting; a %s (%s), %ds, first guess in %s", item.id,
       item.identity.name, item.project, backlog->Count(), item.kind, item.kind_from, item.spoken_seconds, guessed);
  queueSort(item);
  cardChanged();

  bool stored = false;
  // The parameter hides the member of the same name, hence this->audio for the speech store. If
  // storing fails, stored stays false and speech is made ahead as though none had been given.
  if (!audio.empty() && this->audio->Enabled()) {
    if (auto st = this->audio->Put(item.id, audio, format); !st) {
      logf("backlog: storing speech for %s: %v", item.id, st.error());
    } else {
      stored = true;
    }
  }
  bool conversation = conversationModeValue().value_or(false);
  if (!stored && !conversation) makeSpeechAhead(item);
  buildBriefingScene(item);
  forgetAudioFor();
  if (!conversation) scheduleDigest(kDigestAfterKeep);

  push::Alert alert = alertFor(item);
  // The order decides: muting wins over everything, then conversation mode, and only then may a
  // rollup take the alert. An alert that joins a rollup is not pushed by itself.
  if (item.muted) {
    logf("backlog: %s is muted, so it is not pushed", item.id);
  } else if (conversation) {
    attentionNoteBriefing(item);
  } else if (!joinRollup(item, alert)) {
    pushBriefing(alert);
  }
  broadcastBacklog();
}

push::Alert Daemon::alertFor(const protocol::BacklogItem& item) {
  push::Alert alert;
  // Falls back from the session's name to the project and then to the app's name, so the title is
  // never empty.
  alert.Title = !item.identity.name.empty() ? item.identity.name : !item.project.empty() ? item.project : "Pellora";
  alert.Body = item.text;
  alert.ItemID = item.id;
  alert.SessionID = item.session_id;
  alert.TurnID = item.turn_id;
  alert.Project = item.project;
  alert.Colour = item.identity.colour;
  alert.ShapeID = item.identity.shape_id;
  return alert;
}

void Daemon::pushBriefing(const push::Alert& alert) {
  std::shared_ptr<brief::Shortener> shortenWith;
  {
    std::lock_guard lock(mu);
    // Copying the shared pointer under the lock keeps the shortener alive for the background task,
    // even if the daemon's own is replaced meanwhile.
    shortenWith = shortener;
  }
  (void)background->Go([this, alert, shortenWith] {
    base::Context limit = runningContext().WithTimeout(kPushLimit);
    // The 15-second limit covers the shortening. An error does not stop the push: the text that
    // comes back is sent whether it was written by the model, trimmed or left unchanged.
    brief::SiriText siri = brief::ForSiri(limit, shortenWith.get(), alert.Body);
    std::size_t body = base::RuneCount(alert.Body), text = base::RuneCount(siri.text);
    if (siri.err) {
      logf("push: siri version failed, trimmed %d chars to %d: %v", body, text, *siri.err);
    } else if (siri.fromModel) {
      logf("push: siri version %d chars (briefing %d)", text, body);
    } else if (siri.text != alert.Body) {
      logf("push: trimmed %d chars to %d for siri", body, text);
    }
    // Only the body is replaced; title and ids stay those of the briefing.
    push::Alert sent = alert;
    sent.Body = siri.text;
    sendPushAlert(sent);
    limit.Cancel();
  });
}

}  // namespace pellora::daemon
