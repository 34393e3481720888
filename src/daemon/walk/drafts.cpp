// The drafts of one walkthrough and their one state machine, the draft rows
// and actions of the `flow` event, and the prose helpers of the drafts'
// sentences.
#include "daemon/walk/drafts.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/turn/backlog.h"

namespace pellora::daemon {

namespace {

// A settled draft stays in the `flow` event this long after it was made,
// and at most this many of them.
constexpr base::Duration kSettledShown = std::chrono::minutes(30);
constexpr int kSettledRows = 3;

}  // namespace

std::shared_ptr<walkDraft> walkActs::newDraft(const std::string& kind) {
  auto d = std::make_shared<walkDraft>();
  std::lock_guard lock(mu);
  ++seq;
  d->id = base::Sprintf("d%d", seq);
  d->kind = kind;
  d->state = kDraftOpen;
  d->created = now();
  return d;
}

void walkActs::ask(const std::shared_ptr<walkDraft>& d, bool resumeAfter) {
  std::lock_guard lock(mu);
  if (std::find(drafts.begin(), drafts.end(), d) == drafts.end()) drafts.push_back(d);
  asking = d->id;
  askedAt = now();
  if (resumeAfter) resume = true;
}

std::shared_ptr<walkDraft> walkActs::draft(std::string_view id) {
  std::lock_guard lock(mu);
  const std::string_view want = id.empty() ? std::string_view(asking) : id;
  if (want.empty()) return nullptr;
  for (const auto& d : drafts) {
    if (d->id == want) return d;
  }
  return nullptr;
}

std::shared_ptr<walkDraft> walkActs::answerable() {
  std::lock_guard lock(mu);
  return nullptr;
}

std::vector<protocol::FlowDraft> walkActs::rows() { return {}; }

std::vector<std::string> draftActions(const walk::Subject*) { return {}; }

std::string countWord(int n, std::string_view noun) {
  std::string count = n >= 0 && n <= 20 ? numberWord(n) : std::to_string(n);
  return count + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string titleWords(std::string_view text, int n) {
  std::vector<std::string> words = base::Fields(text);
  if (n >= 0 && words.size() > static_cast<std::size_t>(n)) words.resize(n);
  return base::Join(words, " ");
}

std::string draftNoun(std::string_view kind) {
  if (kind == "ask") return "request";
  if (kind == "approve") return "approval";
  if (kind == "comment") return "review comment";
  return std::string(kind);
}

}  // namespace pellora::daemon
