// Reports of the voice calls, rebuilt per conversation from the call log
// on every request: latencies the app measured, tool calls, cost, the
// transcript and how each call ended.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/files.h"
#include "config/config.h"
#include "daemon/call/realtime.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "net/server.h"

namespace pellora::daemon {

namespace {

// One MiB, not counting the newline. A line of exactly this size is still parsed.
constexpr std::size_t kReportLineMost = 1 << 20;

// A missing member and one of another type both read as empty, so an odd record cannot make the
// report throw.
std::string reportText(const json::Value& record, std::string_view key) {
  auto it = record.find(std::string(key));
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Keeps "not measured" apart from a measured 0, which would drag the medians down.
std::optional<double> reportNumber(const json::Value& record, std::string_view key) {
  auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Adds nothing when the number is missing, so a list of latencies can be shorter than the count of
// turns or tools beside it.
void reportAppend(std::vector<double>& to, const json::Value& record, std::string_view key) {
  if (auto v = reportNumber(record, key)) to.push_back(*v);
}

// Folds one record into its conversation's report. Text fields take the latest record's value,
// counts and cost add up, and an unknown kind changes nothing, so new kinds can be logged without
// touching this code.
void reportRecord(const json::Value& record, openaiConvoReport& rep) {
  std::string kind = reportText(record, "kind");
  if (kind == "minted") {
    rep.Started = reportText(record, "ts");
    rep.Model = reportText(record, "model");
    rep.Voice = reportText(record, "voice");
    rep.Eagerness = reportText(record, "eagerness");
  } else if (kind == "start") {
    rep.Route = reportText(record, "route");
  } else if (kind == "end") {
    // An end record without a length leaves the earlier value standing instead of resetting it to
    // 0.
    if (auto s = reportNumber(record, "seconds")) rep.Seconds = *s;
    rep.EndReason = reportText(record, "reason");
  } else if (kind == "turn") {
    // The turn counts even when its latency is missing.
    ++rep.Turns;
    reportAppend(rep.EndOfSpeechToFirstAudioMS, record, "eos_to_first_audio_ms");
  } else if (kind == "tool") {
    reportAppend(rep.ToolRoundTripMS, record, "round_trip_ms");
  } else if (kind == "tool_run") {
    // The number of tool calls comes from the tool_run records, while the round trips come from
    // the separate tool records, so the two need not agree.
    ++rep.ToolCalls;
  } else if (kind == "tool_answer") {
    reportAppend(rep.EndOfSpeechToAnswerAfterToolMS, record, "eos_to_answer_ms");
  } else if (kind == "usage") {
    ++rep.Responses;
    // A response without a price still counts as a response, so the cost may cover fewer responses
    // than are shown.
    if (auto c = reportNumber(record, "cost_usd")) rep.CostUSD += *c;
  } else if (kind == "interrupt") {
    reportAppend(rep.InterruptionToSilenceMS, record, "speech_to_silence_ms");
  } else if (kind == "false_dip") {
    ++rep.FalseDips;
  } else if (kind == "error") {
    rep.Errors.push_back(reportText(record, "message"));
  } else if (kind == "transcript") {
    rep.Transcript.push_back(reportText(record, "role") + ": " + reportText(record, "text"));
  }
}

// Writes null for an empty list, so the member is present whether or not anything was measured.
void reportList(json::Writer& w, std::string_view key, const std::vector<double>& values) {
  if (values.empty()) {
    w.Always(key, json::Value(nullptr));
  } else {
    w.Always(key, values);
  }
}

}  // namespace

// Members written with Always are there for each call; those written with OmitEmpty vanish when
// empty, so a reader must treat them as optional.
void to_json(json::Value& j, const openaiConvoReport& v) {
  json::Writer w(j);
  w.Always("conversation_id", v.ConversationID);
  w.Always("started", v.Started);
  w.Always("model", v.Model);
  w.Always("voice", v.Voice);
  w.Always("eagerness", v.Eagerness);
  w.OmitEmpty("route", v.Route);
  w.Always("seconds", v.Seconds);
  w.Always("turns", v.Turns);
  w.Always("responses", v.Responses);
  reportList(w, "end_of_speech_to_first_audio_ms", v.EndOfSpeechToFirstAudioMS);
  reportList(w, "interruption_to_silence_ms", v.InterruptionToSilenceMS);
  w.OmitEmpty("end_of_speech_to_answer_after_tool_ms", v.EndOfSpeechToAnswerAfterToolMS);
  w.OmitEmpty("false_dips", v.FalseDips);
  w.Always("tool_calls", v.ToolCalls);
  w.OmitEmpty("tool_round_trip_ms", v.ToolRoundTripMS);
  w.Always("cost_usd", v.CostUSD);
  w.Always("cost_per_minute_usd", v.CostPerMinuteUSD);
  w.OmitEmpty("transcript", v.Transcript);
  w.OmitEmpty("errors", v.Errors);
  w.OmitEmpty("end_reason", v.EndReason);
}

// Reads the files in the order given and returns reports in the order their ids first appear. No
// value means that none of the files exists, an empty list that they held no usable record, and an
// error that a file was there but could not be read.
base::Result<std::optional<std::vector<openaiConvoReport>>> openaiReportsFrom(const std::vector<std::string>& paths) {
  bool any = false;
  std::vector<openaiConvoReport> reports;
  // Maps an id to its index in reports. An index stays valid when push_back moves the vector's
  // storage, which a pointer or reference would not.
  std::map<std::string, std::size_t, std::less<>> place;
  for (const auto& path : paths) {
    auto text = base::ReadFile(path);
    if (!text) {
      if (text.error().Is(base::ErrorKind::kNotFound)) continue;
      return base::Fail(text.error());
    }
    any = true;
    // The views below point into this text, which lives until the file is done, so lines are cut
    // without copying.
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no newline, takes "b"
      // and leaves nothing, so a last line without a newline is read as well.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // A line past the limit is skipped rather than ending the report: one
      // oversized record must not hide every call after it.
      if (line.size() > kReportLineMost) continue;
      auto record = json::Parse(line);
      // A torn or foreign line is passed over, so it costs one record and not the whole report.
      if (!record || !record->is_object()) continue;
      auto id = record->find("conversation_id");
      if (id == record->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      const std::string& key = id->get_ref<const std::string&>();
      auto at = place.find(key);
      if (at == place.end()) {
        // The size before the push_back below is the index the new report will get, so these two
        // lines must keep their order.
        at = place.emplace(key, reports.size()).first;
        reports.push_back(openaiConvoReport{.ConversationID = key});
      }
      reportRecord(*record, reports[at->second]);
    }
  }
  if (!any) return std::optional<std::vector<openaiConvoReport>>{};
  for (auto& rep : reports) {
    // Worked out once everything is read, since cost and length arrive in different records.
    // $0.064 over 60 seconds gives 0.064 / 1; without a length the value stays at its default.
    if (rep.Seconds > 0) rep.CostPerMinuteUSD = rep.CostUSD / (rep.Seconds / 60);
  }
  return std::optional{std::move(reports)};
}

// Takes its own copy because it sorts. Both percentiles are real measurements from the list, not
// interpolated ones.
std::string openaiStats(std::vector<double> values) {
  // Needed before the arithmetic below, where n - 1 would wrap around for an empty list.
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  auto at = [&](double q) {
    // Rounds the rank to the nearest index. For five values the median is floor(2 + 0.5) = 2 and
    // p90 is floor(3.6 + 0.5) = 4, the last, so in short lists p90 is simply the maximum.
    return values[static_cast<std::size_t>(std::floor(q * static_cast<double>(n - 1) + 0.5))];
  };
  return base::Sprintf("median %.0fms, p90 %.0fms, min %.0fms, max %.0fms, n=%d", at(0.5), at(0.9), values.front(),
                       values.back(), n);
}

std::string openaiReportText(const std::vector<openaiConvoReport>& reports, bool transcripts) {
  if (reports.empty()) return "No live conversations yet.\n";
  std::string out;
  double seconds = 0, cost = 0;
  std::vector<double> firstAudio, interruptions;
  for (const auto& r : reports) {
    // A call that was minted but never got going is left out of both the listing and the totals;
    // the JSON form still includes it.
    if (r.Turns == 0 && r.Responses == 0 && r.Seconds == 0) continue;
    out += base::Sprintf("%s  %s  %s, voice %s, eagerness %s, %s\n", r.ConversationID, r.Started, r.Model, r.Voice,
                         r.Eagerness, r.Route.empty() ? "-" : r.Route);
    out += base::Sprintf("  %.0fs, %d turns, %d responses, %d tool calls, $%.4f ($%.4f a minute)\n", r.Seconds,
                         r.Turns, r.Responses, r.ToolCalls, r.CostUSD, r.CostPerMinuteUSD);
    out += "  end of speech to first audio: " + openaiStats(r.EndOfSpeechToFirstAudioMS) + "\n";
    out += "  interruption to silence:      " + openaiStats(r.InterruptionToSilenceMS) + "\n";
    if (!r.EndOfSpeechToAnswerAfterToolMS.empty()) {
      out += "  end of speech to the answer after a tool: " + openaiStats(r.EndOfSpeechToAnswerAfterToolMS) + "\n";
    }
    if (r.FalseDips > 0) {
      out += base::Sprintf("  her voice dipped for sound that was not a turn: %d times\n", r.FalseDips);
    }
    if (!r.ToolRoundTripMS.empty()) out += "  tool round trip from phone:   " + openaiStats(r.ToolRoundTripMS) + "\n";
    for (const auto& e : r.Errors) out += "  error: " + e + "\n";
    if (!r.EndReason.empty()) out += "  ended: " + r.EndReason + "\n";
    if (transcripts) {
      for (const auto& line : r.Transcript) out += "    " + line + "\n";
    }
    seconds += r.Seconds;
    cost += r.CostUSD;
    // Pools the raw measurements, so the closing median is taken over all turns and is not a
    // median of each call's median.
    firstAudio.insert(firstAudio.end(), r.EndOfSpeechToFirstAudioMS.begin(), r.EndOfSpeechToFirstAudioMS.end());
    interruptions.insert(interruptions.end(), r.InterruptionToSilenceMS.begin(), r.InterruptionToSilenceMS.end());
  }
  double minutes = seconds / 60;
  out += base::Sprintf("\nAll conversations: %.1f minutes, $%.4f", minutes, cost);
  // Skipped at zero seconds, where the division would have no meaning.
  if (seconds > 0) out += base::Sprintf(" ($%.4f a minute)", cost / minutes);
  out += "\n  end of speech to first audio: " + openaiStats(firstAudio) +
         "\n  interruption to silence:      " + openaiStats(interruptions) + "\n";
  return out;
}

void Daemon::handleOpenAIReport(net::ResponseWriter& w, net::ServerRequest& r) {
  // The previous log goes first, so a call whose records span both files is folded in the order it
  // happened.
  auto reports =
      openaiReportsFrom({openaiLogPreviousPath(cfg.StateDir), openaiLogPath(cfg.StateDir)});
  if (!reports) return net::HttpError(w, reports.error().Message(), 500);
  if (r.Query("format") == "json") {
    // With no log file at all the answer is a literal null, as opposed to an encoded list.
    if (!*reports) return writeJSON(w, std::string("null"));
    return writeJSON(w, json::Encode(**reports));
  }
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  // No log file and no records read the same in text. Transcripts need transcripts=1 here, whereas
  // the JSON form carries them whenever there are any.
  w.Write(openaiReportText(reports->value_or(std::vector<openaiConvoReport>{}), r.Query("transcripts") == "1"));
}

}  // namespace pellora::daemon
