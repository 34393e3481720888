// `pellora status`: what the running daemon currently believes, from
// GET /status, printed as plain text.
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/json.h"
#include "cmd/common.h"
#include "cmd/status.h"
#include "protocol/session.h"

namespace pellora::cmd {
namespace {

// Fetches the daemon's view of its sessions and turns it into plain text. runStatus makes the one
// request and prints what render returns; render builds the whole report as a string, taking the
// speech line from renderSpeech and shortening a session's last answer with firstLine. Apart from
// the clock and the local time zone, the text depends on the response alone, so render can be run
// without a daemon.
constexpr std::string_view kIndent = "           ";

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration roundSeconds(base::Duration d) {
  // The count is in nanoseconds: 2,500,000,000 becomes 2.5 and rounds to 3 s, while 2,499,999,999
  // rounds to 2 s.
  double s = std::round(static_cast<double>(d.count()) / 1e9);
  return std::chrono::seconds(static_cast<long long>(s));
}

std::string sinceNow(const base::Time& t) { return humanDuration(roundSeconds(base::Time::Now().Sub(t))); }

}  // namespace

std::string firstLine(std::string_view s, std::size_t max) {
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  std::string line = base::TrimSpace(s);
  if (line.size() <= max) return line;
  // Keep at most max-1 bytes, cut where a character begins, so that a
  // character is never split.
  std::size_t keep = max > 0 ? max - 1 : 0;
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  // With max 3, "aéb" is 4 bytes long: keep starts at 2, inside the two-byte é, steps back to 1,
  // and the result is "a…".
  return line.substr(0, keep) + "…";
}

// Without a speech record, or in a state other than the three named here, the report has no speech
// line. A zero start time leaves out the "since" part, and the silent line never carries it.
std::string renderSpeech(const std::optional<protocol::SpeechStatus>& speech) {
  if (!speech) return "";
  std::string since;
  if (!speech->since.IsZero())
    since = base::Sprintf(" (since %s, %s ago)", speech->since.Local().Format("15:04"), sinceNow(speech->since));
  if (speech->state == "silent") return base::Sprintf("speech: off, %s\n", speech->detail);
  if (speech->state == "failing")
    return base::Sprintf("SPEECH IS FAILING%s: %s. Briefings wait in the backlog until it works.\n", since,
                         speech->detail);
  if (speech->state == "fallback") return base::Sprintf("speech: %s%s\n", speech->detail, since);
  return "";
}

std::string render(const protocol::StatusResponse& st) {
  std::string out = base::Sprintf("engine %s", st.engine);
  if (!st.speaking.empty()) out += base::Sprintf(", speaking as %s", st.speaking);
  if (st.queue_size > 0) out += base::Sprintf(", %d waiting", st.queue_size);
  if (st.backlog_count > 0) out += base::Sprintf(", %d in backlog", st.backlog_count);
  out += "\n";
  out += renderSpeech(st.speech);
  out += "\n";
  // A missing list and an empty one read the same; past this return the loop may dereference
  // st.sessions.
  if (!st.sessions || st.sessions->empty()) return out + "No live sessions.\n";
  std::string ind(kIndent);
  for (const auto& s : *st.sessions) {
    out += base::Sprintf("%-10s %-16s %s ago\n", s.identity.name, s.project, sinceNow(s.last_seen));
    out += ind + base::Sprintf("voice: %s\n", s.identity.voice.empty() ? "default" : s.identity.voice);
    if (!s.activity.tool.empty()) {
      out += ind + s.activity.tool;
      if (!s.activity.tool_detail.empty()) out += "  " + s.activity.tool_detail;
      out += "\n";
    }
    if (s.waiting) {
      std::string label;
      if (s.waiting->kind == "permission") {
        label = "permission";
        if (!s.waiting->tool.empty()) label += " for " + s.waiting->tool;
      } else if (s.waiting->kind == "peer_message") {
        label = "a message from another session";
        if (s.waiting->peer_message && !s.waiting->peer_message->from.empty())
          label += " (" + s.waiting->peer_message->from + ")";
      } else {
        // Any other kind, including one this command does not know, is shown as a question.
        label = "a question";
      }
      out += ind + base::Sprintf("[waiting on you: %s]\n", label);
    }
    if (!s.activity.files_changed.empty())
      out += ind + base::Sprintf("%d file(s) changed this turn\n", s.activity.files_changed.size());
    if (!s.activity.last_test.empty()) {
      // The optional is tested before its value is read: unset means no result yet and prints
      // "running", true prints "FAILED", false prints "passed".
      std::string result = !s.activity.last_test_failed ? "running" : *s.activity.last_test_failed ? "FAILED" : "passed";
      out += ind + base::Sprintf("tests %s: %s\n", result, s.activity.last_test);
    }
    // A session that can take replies is not called stalled, even with both flags set; with
    // neither set, no line about replies appears.
    if (s.can_reply) {
      out += ind + "can receive replies\n";
    } else if (s.reply_stalled) {
      out += ind + "can't receive replies (Pellora link stalled: /mcp to reconnect, or restart it)\n";
    }
    if (s.last_answer) out += ind + base::Sprintf("last: %s\n", firstLine(s.last_answer->spoken, 68));
    out += "\n";
  }
  return out;
}

base::Status runStatus() {
  auto call = dialDaemon(std::chrono::seconds(3));
  if (!call) return base::Fail(call.error());
  auto& [c, ctx] = *call;
  protocol::StatusResponse st;
  if (auto r = client::Call(c, ctx, "GET", "/status", client::NoBody{}, &st); !r)
    return base::Fail(daemonCallError(r.error()));
  Print(render(st));
  return {};
}

}  // namespace pellora::cmd
