// convo::Digest: the running summary of one session's transcript, folded
// from its entries one by one: session, directory and branch, times of the
// last event and conversation, the last tool and what it worked on, open
// tool calls, files edited since the prompt, the last test run, context use
// and the latest answer. Thread-safe: Apply takes the write lock, every
// getter the read lock, so a reader sees all or nothing of an entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "convo/entry.h"
#include "protocol/session.h"

namespace pellora::convo {

// The latest answer of a transcript; found is false while there is none.
struct DigestAnswer {
  std::string text;
  std::string uuid;
  base::Time at;
  bool found = false;
};

// The session a transcript continues in, and when; an empty id when not.
struct DigestContinuation {
  std::string session_id;
  base::Time at;
};

class Digest {
 public:
  explicit Digest(std::string session_id);

  // Folds one entry in.
  void Apply(const Entry& e);

  protocol::Activity Activity() const;
  DigestAnswer Answer() const;
  // Whether there is an answer and no tool work followed it.
  bool AnswerIsClosing() const;
  // Raised with each new answer: a later answer has a larger number.
  std::uint64_t AnswerSeq() const;
  std::string SessionID() const;
  std::string Cwd() const;
  std::string GitBranch() const;
  std::string ContinuedIn() const;
  DigestContinuation ContinuedInAt() const;
  base::Time LastEventAt() const;
  // The last time the main conversation moved on.
  base::Time ConversationAt() const;

 private:
  void noteResults(const std::vector<ToolResult>& results);
  void noteTest(const ToolUse& u);

  mutable std::shared_mutex mu;
  std::string sessionID;
  std::string cwd;
  std::string continuedIn;
  base::Time continuedAt;
  std::string gitBranch;
  base::Time lastEventAt;
  base::Time conversationAt;
  base::Time turnEndedAt;
  std::string lastTool;
  std::string toolDetail;
  std::map<std::string, std::string> pending;  // call id -> tool name
  std::set<std::string> filesChanged;
  std::string lastTest;
  std::optional<bool> lastTestFailed;
  std::string testPending;
  std::string answerText;
  std::string answerUUID;
  base::Time answerAt;
  std::uint64_t answerSeq = 0;
  bool workAfterAnswer = false;
  base::Duration turnDuration{0};
  convo::Usage usage;
};

// A new digest for a transcript whose session id is `session_id` so far.
inline std::unique_ptr<Digest> NewDigest(std::string session_id) {
  return std::make_unique<Digest>(std::move(session_id));
}

// `s` with white-space runs made single spaces; past `max` bytes, its first
// `keep` bytes and "…". Counts bytes, not characters.
std::string collapseClipped(std::string_view s, std::size_t max, std::size_t keep);

// The last element of `path`, trailing slashes ignored; empty for an empty path.
std::string lastElement(std::string_view path);

}  // namespace pellora::convo
