// A project catch-up told from the evidence alone.
#include "catchup/compose.h"

namespace pellora::catchup {

void fallbackProject(const Snapshot&, const std::vector<LooseEnd>&, Answer& answer) { answer.Fallback = true; }
std::string spokenTitle(std::string_view title) { return std::string(title); }
std::string spokenName(const Evidence& e) { return e.Title; }
std::string spokenList(const std::vector<std::string>&) { return {}; }
std::string lowerFirst(std::string_view text) { return std::string(text); }

}  // namespace pellora::catchup
