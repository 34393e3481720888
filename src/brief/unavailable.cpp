// The roles whose prompts this build does not have yet. Each answers at once
// with an error that names the role; it is not a model failure, so callers
// report it as a plain failure and do not retry it.
#include "base/format.h"
#include "brief/claude.h"

namespace pellora::brief {

namespace {

base::Error Unavailable(const char* label) {
  return base::Error(base::Sprintf("the %s model role is not available", label));
}

}  // namespace

base::Result<std::string> ClaudeCLI::Digest(const base::Context&, const DigestInput&) {
  return std::unexpected(Unavailable("digest"));
}

base::Result<std::string> ClaudeCLI::Shorten(const base::Context&, const std::string&) {
  return std::unexpected(Unavailable("siri version"));
}

base::Result<SortResult> ClaudeCLI::Sort(const base::Context&, const SortInput&) {
  return std::unexpected(Unavailable("briefing kind"));
}

base::Result<Plan> ClaudeCLI::Route(const base::Context&, const RouteInput&) {
  return std::unexpected(Unavailable("routing"));
}

base::Result<std::string> ClaudeCLI::Explain(const base::Context&, const ExplainInput&) {
  return std::unexpected(Unavailable("explanation"));
}

base::Result<std::string> ClaudeCLI::Noun(const base::Context&, const NounInput&) {
  return std::unexpected(Unavailable("shape noun"));
}

}  // namespace pellora::brief
