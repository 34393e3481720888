/*
 * Routes each question to the right harness of an ordered list. Questions about a transcript first
 * find its owner, then try an optional capability of that harness with As, and fall back to Parse
 * or to an empty answer when it is lacking. Questions about processes and patterns go through the
 * list in order instead.
 */
#include "harness/set.h"

#include <algorithm>

namespace pellora::harness {

Set::Set(std::shared_ptr<Harness> first, std::vector<std::shared_ptr<Harness>> rest) {
  all.reserve(rest.size() + 1);
  // The default must land at index 0: Default() and owner() both rely on it.
  all.push_back(std::move(first));
  for (auto& h : rest) all.push_back(std::move(h));
}

Harness& Set::For(const harness::Kind& kind) const {
  for (const auto& h : all) {
    if (h->Kind() == kind) return *h;
  }
  return Default();
}

const std::shared_ptr<Harness>& Set::owner(const std::string& transcript) const {
  // Starts at 1 to skip the default, which takes the file without being asked. Order matters: the
  // first claim wins.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i]->OwnsTranscript(transcript)) return all[i];
  }
  return all.front();
}

Harness& Set::ForTranscript(const std::string& transcript) const { return *owner(transcript); }

convo::Parser Set::ParserFor(const std::string& transcript) const {
  const std::shared_ptr<Harness>& h = owner(transcript);
  if (const auto* parser = As<PathParser>(*h)) return parser->ParserFor(transcript);
  // Capturing `h` by value copies the shared_ptr, so the parser keeps its harness alive even after
  // the set is gone.
  return [h](std::string_view line) { return h->Parse(line); };
}

std::optional<std::string> Set::SubagentOf(const std::string& transcript) const {
  if (const auto* c = As<SubagentTranscripts>(ForTranscript(transcript))) return c->SubagentOf(transcript);
  return std::nullopt;
}

std::optional<base::Time> Set::SubagentLastAt(const std::string& parent_transcript, const std::string& subagent_id,
                                              base::Time since) const {
  if (const auto* c = As<SubagentConversation>(ForTranscript(parent_transcript))) {
    return c->SubagentLastAt(parent_transcript, subagent_id, since);
  }
  return std::nullopt;
}

bool Set::SubagentTranscriptMissing(const std::string& parent_transcript, const std::string& subagent_id) const {
  if (const auto* c = As<SubagentTranscriptFiles>(ForTranscript(parent_transcript))) {
    return c->SubagentTranscriptMissing(parent_transcript, subagent_id);
  }
  return false;
}

bool Set::IsProcess(int pid) const {
  // Stops at the first harness that says yes.
  return std::any_of(all.begin(), all.end(), [pid](const auto& h) { return h->IsProcess(pid); });
}

bool Set::InsideAnother(int pid) const {
  return std::any_of(all.begin(), all.end(), [pid](const auto& h) { return h->InsideAnother(pid); });
}

std::vector<int> Set::PIDs() const {
  std::vector<int> out;
  for (const auto& h : all) {
    const std::vector<int> pids = h->PIDs();
    out.insert(out.end(), pids.begin(), pids.end());
  }
  return out;
}

std::vector<std::string> Set::TranscriptGlobs() const {
  std::vector<std::string> out;
  for (const auto& h : all) {
    std::string glob;
    if (const auto* g = As<HasTranscriptGlob>(*h)) glob = g->TranscriptGlob();
    // A harness without the capability and one that returns an empty pattern end up the same here,
    // before the check for repeats.
    if (glob.empty()) glob = kDefaultTranscriptGlob;
    if (std::find(out.begin(), out.end(), glob) == out.end()) out.push_back(std::move(glob));
  }
  return out;
}

}  // namespace pellora::harness
