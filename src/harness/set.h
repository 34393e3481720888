// harness::Set: the ordered agent products the system knows, answering the
// questions that come before any product-specific work (which harness owns a
// transcript or a process, which parser reads a file, which file patterns
// hold transcripts). Read-only once built, so thread-safe; its answers come
// from the harnesses, which tolerate concurrent calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "convo/entry.h"
#include "harness/harness.h"

namespace pellora::harness {

// The transcript pattern of a harness that names none of its own.
inline constexpr std::string_view kDefaultTranscriptGlob = "*/*.jsonl";

class Set {
 public:
  // The set of `first`, the default harness that takes whatever no other
  // claims, followed by `rest` in order. No member may be null.
  explicit Set(std::shared_ptr<Harness> first, std::vector<std::shared_ptr<Harness>> rest = {});

  // The harnesses in registration order; never empty.
  const std::vector<std::shared_ptr<Harness>>& All() const { return all; }
  // The first harness.
  Harness& Default() const { return *all.front(); }
  // The harness whose Kind is exactly `kind`; the default for any other.
  Harness& For(const harness::Kind& kind) const;
  // The first harness after the default that owns `transcript`, else the
  // default (which is never asked).
  Harness& ForTranscript(const std::string& transcript) const;
  // The owner's own parser for that file when it has one, else a parser
  // that calls the owner's Parse on each line.
  convo::Parser ParserFor(const std::string& transcript) const;
  // The parent session of a subagent's transcript, from its owner; nullopt
  // when the owner lacks the capability or the file is not a subagent's.
  std::optional<std::string> SubagentOf(const std::string& transcript) const;
  std::optional<base::Time> SubagentLastAt(const std::string& parent_transcript, const std::string& subagent_id,
                                           base::Time since) const;
  bool SubagentTranscriptMissing(const std::string& parent_transcript, const std::string& subagent_id) const;
  // Whether any harness claims (reports as nested) process `pid`.
  bool IsProcess(int pid) const;
  bool InsideAnother(int pid) const;
  // Every harness's agent processes, in harness order; a process claimed
  // by two harnesses appears twice.
  std::vector<int> PIDs() const;
  // Each harness's transcript pattern (kDefaultTranscriptGlob when it names
  // none), first appearances only, in harness order.
  std::vector<std::string> TranscriptGlobs() const;

 private:
  const std::shared_ptr<Harness>& owner(const std::string& transcript) const;

  std::vector<std::shared_ptr<Harness>> all;
};

}  // namespace pellora::harness
