// Audio delivery: the speech queue's two callbacks, which decide who hears
// each line, send its `speaking` record and binary audio frame, and close it
// with a `spoken` record.
#include "base/strings.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "json/record.h"
#include "protocol/speech.h"
#include "voice/audio_length.h"
#include "voice/log_engine.h"
#include "voice/queue.h"

namespace pellora::daemon {

namespace {

// Length assumed for a line without audio, so that whatever is timed by it still gets a nonzero
// length.
constexpr base::Duration kNoAudioLength = base::seconds(2);
// Upper bound for every estimate, so that a wrong header or a huge clip can't hold up what is
// timed by it for longer than five minutes.
constexpr base::Duration kMaxAudioLength = base::seconds(300);

// Reads four bytes without checking bounds, so the caller must make sure that at + 3 lies inside
// b. The top byte is widened to unsigned first, because shifting it by 24 as an int could run into
// the sign bit.
std::uint32_t littleEndian32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// Tries the most exact source first: the length read from the clip itself, then the WAV header,
// then a guess from the size. The result lies above zero and at most at kMaxAudioLength.
base::Duration estimateAudioDuration(const std::vector<std::uint8_t>& audio, std::string_view format) {
  if (audio.empty()) return kNoAudioLength;
  // The clip's own length when its bytes tell it (an MP3 at 48 kbit/s plays
  // three times longer than the byte rule says).
  if (auto told = voice::AudioDuration(audio, format); told && *told > base::Duration(0)) {
    return std::min(*told, kMaxAudioLength);
  }
  bool wav = format.find("wav") != std::string_view::npos;
  // A plain WAV header is 44 bytes with the byte rate at offset 28, so this size check also covers
  // the four bytes read next. For example, 96044 bytes at 48000 bytes per second give 2 s.
  if (wav && audio.size() > 44) {
    std::uint32_t byteRate = littleEndian32(audio, 28);
    if (byteRate > 0) {
      double seconds = static_cast<double>(audio.size() - 44) / byteRate;
      // A length outside this range suggests a header that can't be relied on, so the size rule
      // below decides instead.
      if (seconds > 0.1 && seconds < 300) {
        return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
      }
    }
  }
  // Assumes 16000 bytes per second (128 kbit/s) and drops the remainder: 40000 bytes give 2 s, and
  // 5000 bytes give 0, which the clamp raises to 1 s.
  auto seconds = static_cast<std::int64_t>(audio.size() / 16000);
  return std::clamp<base::Duration>(base::seconds(seconds), base::seconds(1), kMaxAudioLength);
}

// Takes mu itself, so it is called outside the blocks that already hold it.
bool Daemon::hasPending(const std::string& id) {
  std::lock_guard lock(mu);
  return pending.count(id) > 0;
}

// Returns whether the queue should also play the line on this machine. The pending record is
// checked again under the lock before sending, since mu is released between the steps and the line
// may have gone meanwhile.
bool Daemon::onAudioReady(const voice::Item& item, const voice::Bytes& audio, const std::string& format) {
  logf("audio ready: item=%q %d bytes %s, clients=%d", item.ID, audio.size(), format, hub->count());

  if (flowStale(item.ID)) {
    dropLine(item.ID);
    return false;
  }
  releaseScene(item.ID);

  bool blankText = base::TrimSpace(item.Text).empty();
  if (!audio.empty()) {
    speech->succeeded(logf);
  } else if (!blankText && std::dynamic_pointer_cast<voice::Log>(queue->EngineRef()) && hasPending(item.ID)) {
    {
      std::lock_guard lock(mu);
      // Kept for onSpeakingFinished, which puts it into the `spoken` record's error. The pending
      // record stays too, because that record is built from it.
      unheard[item.ID] = "the log engine makes no sound";
    }
    logf("audio ready: %q has no audio and the engine makes no sound, so it is not sent as playable", item.ID);
    return false;
  }

  bool live = isLiveBriefing(item.ID);
  attendanceSummary report;
  if (live) {
    // One snapshot serves the whole delivery, so the clients counted, stored as audience and sent
    // to are the same.
    report = hub->attendance();
    if (liveAudioReady(item.ID, report, audio, format)) return false;
  }

  // Three cases: no entry means the line is for everyone, true means the apps that play rollups,
  // and false those that do not. The entry is taken out as it is read.
  std::optional<bool> subsetFlag;
  {
    std::lock_guard lock(mu);
    if (auto it = rollupsOnly.find(item.ID); it != rollupsOnly.end()) {
      subsetFlag = it->second;
      rollupsOnly.erase(it);
    }
  }
  bool toSubset = subsetFlag && !live;
  clientList subset;
  // Only the apps the pairing gate lets the frames reach hear the line: a
  // backlog line that reached none of them goes back.
  if (toSubset) {
    subset = hub->clientsPlayingRollups(*subsetFlag);
    std::erase_if(subset, [this](const clientRef& c) { return !clientSeesSessions(*c); });
  }
  int connected = hub->attendance().total;
  // With three apps connected and one of them in the subset this is 1. At 0 no word timings are
  // made and no audio frame is encoded.
  int recipients = live ? report.attending : toSubset ? static_cast<int>(subset.size()) : connected;
  std::vector<protocol::WordTiming> words;
  if (!audio.empty() && recipients > 0 && hasPending(item.ID)) words = wordTimings(item.ID, item.Text, audio, format);
  base::Duration length = estimateAudioDuration(audio, format);
  if (flowAudio(item.ID, words, length)) {
    dropLine(item.ID);
    return false;
  }

  protocol::Speaking record;
  std::optional<voice::Bytes> frame;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(item.ID);
    if (it == pending.end()) {
      logf("audio ready: no pending event for %q, playing locally", item.ID);
      return true;
    }
    if (!audio.empty() && recipients > 0) {
      std::string audioID = "a" + item.ID;
      auto encoded = protocol::EncodeAudioFrame(audioID, audio);
      if (encoded) {
        frame = std::move(*encoded);
        // Written to the pending record itself, not to a copy, so that the closing `spoken` record
        // later carries the same audio id. If encoding failed, the line still goes out, without
        // this id.
        it->second.audio_id = audioID;
        it->second.audio_format = format;
        it->second.words = words;
      } else {
        logf("encoding audio frame: %v", encoded.error());
      }
    }
    record = it->second;
    // Remembered so that the `spoken` record goes to the clients that got the `speaking` one, even
    // if attendance has changed by then.
    if (live) audiences[item.ID] = report.attendingClients;
    if (toSubset) audiences[item.ID] = subset;
  }

  digestGoingOut(item.ID, record.audio_id);

  json::Value value = json::ToValue(record);
  std::string bytes = frame ? std::string(frame->begin(), frame->end()) : std::string();
  if (live) {
    logf("briefing %s goes live to %d of %d connected; left out: %s", item.ID, report.attending, connected,
         report.awayText.empty() ? "nobody" : report.awayText);
    // In all three branches the record is queued before the binary frame, so an app knows the
    // audio id by the time the audio arrives.
    hub->sendTo(report.attendingClients, std::move(value));
    if (frame) hub->sendBinaryTo(report.attendingClients, std::move(bytes));
  } else if (toSubset) {
    if (connected > static_cast<int>(subset.size())) {
      logf("audio ready: %s goes only to the %d app(s) that %s rollups", item.ID, subset.size(),
           *subsetFlag ? "play" : "do not play");
    }
    hub->sendTo(subset, std::move(value));
    if (frame) hub->sendBinaryTo(subset, std::move(bytes));
  } else {
    hub->broadcast(std::move(value));
    if (frame) hub->broadcastBinary(std::move(bytes));
  }
  scheduleNextBacklog(audio, format);
  backlogAudioSent(item.ID, length + base::seconds(1), toSubset ? static_cast<int>(subset.size()) : connected);
  if (live) liveSent(item.ID, record.audio_id, format, report, audio, length);

  // Playing here next to the apps needs its own setting; otherwise this machine speaks only when
  // no app is connected and the other setting allows it.
  if (cfg.SpeakLocallyWithClients) return true;
  return connected == 0 && cfg.SpeakLocallyWithoutClients;
}

// Removing the pending record also means that onSpeakingFinished sends no `spoken` for this line.
// The scene is dropped before mu is taken.
void Daemon::dropLine(const std::string& id) {
  dropScene(id);
  std::lock_guard lock(mu);
  pending.erase(id);
}

// Moves all that is stored for the line out of the maps in one locked block, then reports and
// sends without the lock.
void Daemon::onSpeakingFinished(const voice::Item& item, const base::Status& outcome) {
  dropScene(item.ID);
  flowFinished(item.ID);
  std::optional<protocol::Speaking> record;
  std::optional<clientList> audience;
  std::string unheardReason;
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(item.ID); it != pending.end()) {
      record = std::move(it->second);
      pending.erase(it);
    }
    if (auto it = audiences.find(item.ID); it != audiences.end()) {
      audience = std::move(it->second);
      audiences.erase(it);
    }
    if (auto it = unheard.find(item.ID); it != unheard.end()) {
      unheardReason = std::move(it->second);
      unheard.erase(it);
    }
    // Normally taken out in onAudioReady; a line whose synthesis failed may never have got there.
    rollupsOnly.erase(item.ID);
  }

  std::string reason;
  if (!outcome) {
    // Only a synthesis error counts as a speech failure. Any other unsuccessful outcome closes the
    // line without an error text, unless an unheard reason was stored.
    if (auto failure = voice::AsSynthesisError(outcome.error())) {
      reason = outcome.error().Message();
      std::string line = item.Label.empty() ? item.ID : base::Sprintf("%s (%s)", item.ID, item.Label);
      speech->failed(line, outcome.error(), logf);
    }
  }
  if (reason.empty()) reason = unheardReason;
  bool keptLive = false;
  if (!reason.empty()) {
    keptLive = speechNotMade(item.ID, reason);
    rollupLineFailed(item.ID, reason);
  }
  planWasHeard(item.ID);

  // Without a record the apps have nothing to close: the line was dropped or was never pending.
  if (!record) return;
  protocol::Spoken spoken;
  spoken.session_id = record->session_id;
  spoken.turn_id = record->turn_id;
  spoken.audio_id = record->audio_id;
  spoken.error = reason;
  json::Value value = json::ToValue(spoken);
  // A stored audience that is empty still counts, so the record then goes to nobody instead of
  // being broadcast.
  if (audience) {
    hub->sendTo(*audience, std::move(value));
  } else if (keptLive) {
    // No audio came, so no audience was stored; the apps attending now are told instead.
    hub->sendTo(hub->attendance().attendingClients, std::move(value));
  } else {
    hub->broadcast(std::move(value));
  }
}

}  // namespace pellora::daemon
