// The call log, voice-openai.jsonl (one sorted JSON object a line, rotated
// past a size limit), and the phone's event batches: each event logged,
// usage priced, the user's last lines kept, the call's end passed on.
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "config/config.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/call/realtime.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kCallLog = "voice-openai.jsonl";
// One mebibyte. A batch whose JSON runs past it is cut off, no longer parses and is answered with
// 400.
constexpr std::size_t kEventsBodyRead = 1 << 20;
constexpr std::size_t kHeardKept = 3;

// A value as the log writes it: every member of the event as sent.
std::string logValue(const json::Value* v) {
  // A missing member and a JSON null print alike, so callers can pass eventMember's result on
  // without a check.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  auto text = json::Marshal(*v);
  return text ? *text : "<nil>";
}

// The pointer leads into the event itself: it must not be used once that event has been moved, and
// adding members may invalidate it. Null means the key is absent; a member holding JSON null still
// gives a pointer.
const json::Value* eventMember(const json::Value& event, std::string_view key) {
  auto it = event.find(std::string(key));
  return it == event.end() ? nullptr : &*it;
}

// A walk_heard event: what the phone heard of a walkthrough scene's line.
struct openaiWalkHeard {
  std::string scene_id;
  int word = 0;
  int of = 0;
  bool interrupted = false;
  bool began = false;
};

void from_json(json::Reader& r, openaiWalkHeard& v) {
  r.Read("scene_id", v.scene_id);
  r.Read("word", v.word);
  r.Read("of", v.of);
  r.Read("interrupted", v.interrupted);
  r.Read("began", v.began);
}

// Text that looks like a number, such as "12", counts as no number.
std::optional<double> eventNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace

std::string openaiLogPath(const std::string& stateDir) { return base::Join(stateDir, kCallLog); }
// There is one fixed name for the rotated log, so only a single earlier log is kept beside the
// current one.
std::string openaiLogPreviousPath(const std::string& stateDir) { return openaiLogPath(stateDir) + ".1"; }

// Writes one record as one line. A record that is no object is dropped, and a "ts" already present
// is kept, so an event sent with its own time keeps it.
void Daemon::openaiAppend(json::Value record) {
  if (!record.is_object()) return;
  if (!record.contains("ts")) record["ts"] = base::Time::Now().UTC().FormatRFC3339Nano();
  auto line = json::Marshal(sortedMembers(record));
  if (!line) return;
  std::string path = openaiLogPath(cfg.StateDir);
  base::Status wrote;
  {
    auto& rt = openaiRT();
    // The size check, the rename and the append share one lock. Otherwise two threads could both
    // find the log full, and the second would rotate the fresh file over the one just set aside.
    std::lock_guard lock(rt.logMu);
    // The size is checked before the write, so the file can pass the limit by its last line. If
    // the rename fails, the line still goes to the old file.
    if (auto info = base::Stat(path); info && info->size >= kOpenAILogRotateBytes) {
      (void)base::Rename(path, openaiLogPreviousPath(cfg.StateDir));
    }
    wrote = base::AppendLine(path, *line, 0600);
  }
  if (!wrote) logf("voice-openai: cannot write %s: %v", kCallLog, wrote.error());
}

// Checks the shape of the whole batch before acting on any event, so a 400 never leaves half of it
// logged or counted. After that, an event with odd members is still logged and the rest go on.
void Daemon::handleOpenAIEvents(net::ResponseWriter& w, net::ServerRequest& r) {
  auto parsed = json::ParseFirstValue(std::string_view(r.body).substr(0, kEventsBodyRead));
  if (!parsed || !parsed->is_object()) return net::HttpError(w, "bad request", 400);
  std::string conversationID;
  json::Value events = json::Value::array();
  if (auto id = parsed->find("conversation_id"); id != parsed->end() && !id->is_null()) {
    if (!id->is_string()) return net::HttpError(w, "bad request", 400);
    conversationID = id->get<std::string>();
  }
  if (auto list = parsed->find("events"); list != parsed->end() && !list->is_null()) {
    if (!list->is_array()) return net::HttpError(w, "bad request", 400);
    for (const auto& e : *list) {
      // A null event is let through and becomes an empty object below.
      if (!e.is_object() && !e.is_null()) return net::HttpError(w, "bad request", 400);
    }
    events = *list;
  }

  auto& rt = openaiRT();
  std::string model = "gpt-realtime-2.1";
  bool known = false;
  {
    // The model is read once for the batch. A conversation that is not known is priced with the
    // default model and has no running total to add to.
    std::lock_guard lock(rt.mu);
    if (auto it = rt.convos.find(conversationID); it != rt.convos.end()) {
      known = true;
      model = it->second.model;
    }
  }
  for (const auto& event : events) {
    // Works on a copy, whose conversation id is then set to the batch's, replacing one the event
    // may carry.
    json::Value record = event.is_object() ? event : json::Value::object();
    record["conversation_id"] = conversationID;
    const json::Value* kindValue = eventMember(record, "kind");
    // A missing or non-text kind becomes "", which matches no branch, so the event is just logged.
    std::string kind = kindValue != nullptr && kindValue->is_string() ? kindValue->get<std::string>() : "";
    if (kind == "end") {
      // Called before rt.mu is taken below, so it does not run under that lock.
      if (!conversationID.empty()) liveCallEndedSoon(conversationID, "the phone reported the end with its numbers");
      double seconds = eventNumber(eventMember(record, "seconds")).value_or(0);
      std::lock_guard lock(rt.mu);
      if (auto it = rt.convos.find(conversationID); it != rt.convos.end()) {
        const openaiConvo& c = it->second;
        // A cost of $0.30 over 90 seconds is 0.30 / 1.5, or $0.20 a minute. A missing or zero
        // length gives 0 instead of a division by zero.
        double perMinute = seconds > 0 ? c.costUSD / (seconds / 60) : 0;
        logf("voice-openai: %s ended after %.0fs, %d responses, $%.4f, $%.4f a minute (%s)", conversationID,
             seconds, c.responses, c.costUSD, perMinute, c.model);
      }
    } else if (kind == "turn") {
      logf("voice-openai: %s turn, end of speech to first audio %sms (server saw the end %sms after it)",
           conversationID, logValue(eventMember(record, "eos_to_first_audio_ms")),
           logValue(eventMember(record, "speech_stop_lag_ms")));
    } else if (kind == "error") {
      logf("voice-openai: %s error from the app: %s", conversationID, logValue(eventMember(record, "message")));
    } else if (kind == "interrupt") {
      logf("voice-openai: %s interrupted, %sms from Tavi starting to silence", conversationID,
           logValue(eventMember(record, "speech_to_silence_ms")));
    } else if (kind == "usage") {
      if (const json::Value* usage = eventMember(record, "usage")) {
        // The usage is turned into counts before cost and model are added to the record, because
        // adding members may invalidate the pointer into it.
        if (auto counts = openaiUsageFrom(*usage)) {
          double cost = openaiCost(model, *counts);
          record["cost_usd"] = cost;
          record["model"] = model;
          if (known) {
            std::lock_guard lock(rt.mu);
            // Looked up again, since the lock was released after the first lookup and the
            // conversation may be gone by now.
            if (auto it = rt.convos.find(conversationID); it != rt.convos.end()) {
              it->second.costUSD += cost;
              it->second.responses += 1;
            }
          }
        }
      }
    } else if (kind == "transcript") {
      const json::Value* role = eventMember(record, "role");
      const json::Value* textValue = eventMember(record, "text");
      std::string text = textValue != nullptr && textValue->is_string() ? base::TrimSpace(textValue->get<std::string>()) : "";
      if (role != nullptr && role->is_string() && role->get<std::string>() == "tavi" && !text.empty()) {
        // Counted in characters, not bytes, so none is cut in half. Text of 401 or more keeps 399
        // and gains the ellipsis, 400 in all.
        if (base::RuneCount(text) > 400) text = base::FirstRunes(text, 399) + "\u2026";
        std::lock_guard lock(rt.mu);
        if (auto it = rt.convos.find(conversationID); it != rt.convos.end()) {
          auto& heard = it->second.heard;
          heard.push_back(std::move(text));
          // Drops from the front, so the newest three lines remain in the order they were said.
          if (heard.size() > kHeardKept) heard.erase(heard.begin(), heard.end() - kHeardKept);
        }
      }
    } else if (kind == "tool_said") {
      std::vector<std::string> ids;
      if (const json::Value* said = eventMember(record, "call_ids"); said != nullptr && said->is_array()) {
        for (const auto& id : *said) {
          if (!id.is_string()) {
            // One id that is not text discards the whole list, and catchupSaid is then called with
            // no ids.
            ids.clear();
            break;
          }
          ids.push_back(id.get<std::string>());
        }
      }
      catchupSaid(*this, conversationID, ids);
    } else if (kind == "walk_heard") {
      // An event that does not decode is not passed on to the walkthrough, but is still logged
      // below.
      if (auto heard = json::DecodeValue<openaiWalkHeard>(record)) {
        liveWalkHeard(*this, conversationID, heard->scene_id, heard->word, heard->of, heard->interrupted,
                      heard->began);
      }
    } else if (kind == "attention_answered") {
      attentionAnswered(conversationID);
    }
    // Moving the record ends its use, so this comes after the branches. It also lets the log line
    // include the cost and model added for usage.
    openaiAppend(std::move(record));
  }
  w.WriteHeader(204);
}

}  // namespace pellora::daemon
