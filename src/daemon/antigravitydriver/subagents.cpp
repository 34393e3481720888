// Subagents' conversations: agy runs every subagent as a conversation of
// its own, which looks like a session to the daemon but belongs to the
// session at the root of its tree. Here: the start-up clean-up, the root
// of a subagent's conversation, a session's subagent conversations and
// their waits, and a subagent's approval request read off agy's screen.
#include <re2/re2.h>

#include <set>

#include "antigravity/lsapi/service.h"
#include "antigravity/subagents.h"
#include "antigravity/transcript.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

namespace {

// Trims the box-drawing rule "─" and blanks from both ends.
std::string_view trimRule(std::string_view s) {
  // The rule is three bytes in UTF-8, so it is matched and removed as a whole string; going byte
  // by byte could cut a character in half.
  static constexpr std::string_view kRule = "─";
  // Each pass takes one blank or one rule off an end, so mixed runs go too: "── ls ─ " becomes
  // "ls". A string of nothing else ends up empty, which matches no branch and is returned.
  for (;;) {
    if (s.starts_with(' ') || s.starts_with('\t')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kRule)) {
      s.remove_prefix(kRule.size());
    } else if (s.ends_with(' ') || s.ends_with('\t')) {
      s.remove_suffix(1);
    } else if (s.ends_with(kRule)) {
      s.remove_suffix(kRule.size());
    } else {
      return s;
    }
  }
}

}  // namespace

// Empty when no Antigravity root is configured; callers have to test for that before using it as a
// folder.
std::string Daemon::agyBrain() {
  if (cfg.AntigravityRoot.empty()) return "";
  return base::Join(cfg.AntigravityRoot, ".gemini", "antigravity-cli", "brain");
}

// Returns the root session's id, or an empty string if the conversation has no other root or its
// root isn't a registered Antigravity session. It looks in the configured brain folder, then in
// the conversation's own, then in those of the other local sessions. The first folder that names
// another root settles it, even when decide turns that root down.
std::string Daemon::agySessionOfSubagent(const std::string& conversation) {
  auto decide = [&](const std::string& root) -> std::string {
    auto s = reg->Get(root);
    return s && kindOf(*s) == "antigravity" ? root : "";
  };
  std::set<std::string> tried;
  if (std::string brain = agyBrain(); !brain.empty()) {
    tried.insert(brain);
    auto r = antigravity::RootOf(brain, conversation);
    if (r.moved) return decide(r.id);
  }
  // A registered conversation names its own brain folder through its transcript, so the answer
  // found there is final and the scan below is skipped.
  if (auto s = reg->Get(conversation)) {
    if (s->TranscriptPath.empty()) return "";
    auto r = antigravity::RootOf(antigravity::BrainOfTranscript(s->TranscriptPath), conversation);
    return r.moved ? decide(r.id) : "";
  }
  for (const auto& s : reg->All()) {
    if (!s.Host.empty() || s.TranscriptPath.empty() || kindOf(s) != "antigravity") continue;
    std::string brain = antigravity::BrainOfTranscript(s.TranscriptPath);
    // Many sessions share one brain folder. The set, which already holds the configured one, makes
    // sure each is searched only once.
    if (!tried.insert(brain).second) continue;
    auto r = antigravity::RootOf(brain, conversation);
    if (r.moved) return decide(r.id);
  }
  return "";
}

// Covers the whole tree below the session, not just its direct children, and leaves out killed
// subagents. Sessions on another host give an empty list, because their transcripts are not on
// this machine.
std::vector<std::string> Daemon::agySubagentConversations(const registry::Session& s) {
  if (s.TranscriptPath.empty() || !s.Host.empty()) return {};
  std::vector<std::string> out;
  for (const auto& record : antigravity::Descendants(antigravity::BrainOfTranscript(s.TranscriptPath), s.SessionID)) {
    if (record.State != antigravity::kKilled) out.push_back(record.ConversationID);
  }
  return out;
}

// The session's own waits come first, followed by its subagents'. A session missing from the
// registry still gets its own.
std::vector<lsapi::WaitingStep> Daemon::agyWaits(lsapi::Service& service, const std::string& session_id) {
  std::vector<lsapi::WaitingStep> out = service.Waiting(session_id);
  auto s = reg->Get(session_id);
  if (!s) return out;
  for (const auto& conversation : agySubagentConversations(*s)) {
    auto more = service.Waiting(conversation);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Finds which conversation in the tree a waiting step belongs to. Without a service, a trajectory
// or a match, it falls back to the session itself, so the result is always an id that can be used.
std::string Daemon::agyStepConversation(const std::string& session_id, const std::string& trajectory) {
  lsapi::Service* service = AntigravityAPI();
  if (service == nullptr || trajectory.empty()) return session_id;
  for (const auto& w : agyWaits(*service, session_id)) {
    if (w.TrajectoryID == trajectory && !w.ConversationID.empty()) return w.ConversationID;
  }
  return session_id;
}

void Daemon::forgetAgySubagentSessions() {
  for (const auto& s : reg->All()) {
    // Sessions whose ClaudePID is already 0 are passed over, so running this again neither updates
    // nor logs them a second time.
    if (s.ClaudePID == 0 || !s.Host.empty() || kindOf(s) != "antigravity" || !agySubagentTranscript(s.TranscriptPath)) {
      continue;
    }
    reg->Update(s.SessionID, [](registry::Session& r) { r.ClaudePID = 0; });
    logf("session %s is an Antigravity subagent's conversation, not a session; no longer listed",
         base::FirstRunes(s.SessionID, 8));
  }
}

// Splits the screen into framed blocks first and then looks for the request in each, so text from
// two separate frames is never read as one prompt.
std::optional<agyScreenPrompt> parseAgySubagentPrompt(std::string_view screen) {
  std::string text(screen);
  std::erase(text, '\r');
  // Blocks of consecutive framed lines, each the texts of its lines.
  std::vector<std::vector<std::string>> blocks;
  bool inBlock = false;
  for (const auto& line : base::Split(text, "\n")) {
    re2::StringPiece rest(line);
    // Consume matches only at the start of the line and moves rest past the gutter, leaving the
    // text inside the frame. A line without a gutter closes the current block.
    if (!RE2::Consume(&rest, *tables().agyGutterRe)) {
      inBlock = false;
      continue;
    }
    if (!inBlock) blocks.emplace_back();
    inBlock = true;
    blocks.back().push_back(base::TrimSpace(std::string_view(rest.data(), rest.size())));
  }
  // Goes from the bottom of the screen upwards, so that the lowest request wins if an older one is
  // still visible above it.
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    std::vector<std::string> lines;
    for (const auto& l : *block) {
      if (!l.empty()) lines.push_back(l);
    }
    // A request can wrap over several lines; joined with single spaces, and with the empty lines
    // dropped, it can be matched as one sentence.
    const std::string joined = base::Join(lines, " ");
    std::string name, tool, rest;
    if (!RE2::PartialMatch(joined, *tables().agySubagentApprovalRe, &name, &tool, &rest)) continue;
    agyScreenPrompt p;
    p.Title = name + " needs approval for " + tool;
    p.Ask = "Approve in the terminal with ctrl+k";
    p.Kind = tool == "Bash" ? "command" : "other";
    std::string detail = base::TrimSpace(trimRule(rest));
    std::string callTool, args;
    // When the detail has the form of a tool call, only its arguments are kept, since the title
    // already names the tool.
    if (RE2::FullMatch(detail, *tables().agyToolCallRe, &callTool, &args)) detail = args;
    if (!detail.empty()) p.Details.push_back(detail);
    return p;
  }
  return std::nullopt;
}

std::vector<agyToolCall> Daemon::agySubagentPendingCalls(const registry::Session& s) {
  if (s.TranscriptPath.empty()) return {};
  // Goes up one level so that the path can be built down again for each subagent: with the brain
  // folder at /x/brain, conversation c is read from
  // /x/brain/c/.system_generated/logs/transcript_full.jsonl.
  const std::string appData = base::Dir(antigravity::BrainOfTranscript(s.TranscriptPath));
  std::vector<agyToolCall> out;
  for (const auto& conversation : agySubagentConversations(s)) {
    auto calls = agyLastToolCalls(
        base::Join(appData, "brain", conversation, ".system_generated", "logs", "transcript_full.jsonl"));
    out.insert(out.end(), calls.begin(), calls.end());
  }
  return out;
}

}  // namespace pellora::daemon
