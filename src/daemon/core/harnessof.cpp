// Which agent product a session belongs to, and whether a process is a
// running agent or one nested inside another.
#include "daemon/daemon.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "harnesses/harnesses.h"

namespace pellora::daemon {

bool isAgentProcess(std::int64_t pid) { return pid > 0 && harnesses::Standard().IsProcess(static_cast<int>(pid)); }

bool insideAnotherAgent(std::int64_t pid) {
  return pid > 0 && harnesses::Standard().InsideAnother(static_cast<int>(pid));
}

harness::Harness& Daemon::harnessOf(const registry::Session& s) const {
  const harness::Set& set = harnesses ? *harnesses : harnesses::Standard();
  if (!s.Harness.empty()) return set.For(harness::Kind(s.Harness));
  if (!s.TranscriptPath.empty()) return set.ForTranscript(s.TranscriptPath);
  return set.Default();
}

std::string Daemon::kindOf(const registry::Session& s) const {
  if (!s.Harness.empty()) return s.Harness;
  return std::string(harnessOf(s).Kind().String());
}

}  // namespace pellora::daemon
