// The piece makers, the test-run reader and the GitHub lookups. Each turns
// what a gatherer found into one piece with its scene block; until they are
// written they find nothing, so a scene holds the decision block alone.
#include "evidence/evidence.h"

namespace pellora::evidence {

std::optional<piece> Builder::filePiece(const turn&) const { return std::nullopt; }
std::optional<testRun> Builder::tests(const turn&) const { return std::nullopt; }
std::vector<ghRef> Builder::refs(const base::Context&, const std::string&, const turn*, const std::string&) const {
  return {};
}
std::pair<std::optional<pullRequest>, std::optional<issue>> Builder::lookup(const base::Context&,
                                                                            const ghRef&) const {
  return {std::nullopt, std::nullopt};
}

std::optional<piece> testsPiece(const testRun&) { return std::nullopt; }
std::optional<piece> tasksPiece(const std::vector<task>&) { return std::nullopt; }
std::optional<piece> agentsPiece(const std::vector<agent>&) { return std::nullopt; }
std::optional<piece> snippetPiece(const snippet&) { return std::nullopt; }
std::optional<piece> diffPiece(const std::vector<edit>&) { return std::nullopt; }
std::optional<piece> editsPiece(const std::vector<edit>&, const std::string&) { return std::nullopt; }
std::optional<piece> prPiece(const pullRequest&) { return std::nullopt; }
std::optional<piece> issuePiece(const issue&) { return std::nullopt; }

}  // namespace pellora::evidence
