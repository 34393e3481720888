// Writing a draft at the line on screen: the refusals, the hold, the
// model's text written while the line is located on GitHub, the card and
// the read-back; the owning session of the walked code.
#include "brief/roles.h"
#include "daemon/walk/drafts.h"

namespace pellora::daemon {

std::string draftAtLine(Daemon&, const std::shared_ptr<walkHost>&, const std::shared_ptr<flow>&, const walk::Tour&,
                        const protocol::FlowControl&) {
  return "";
}

void locateDraft(Daemon&, const base::Context&, walkDraft&, const walk::Subject&) {}

std::optional<brief::RouteCandidate> ownerSession(Daemon&, const walk::Subject&) { return std::nullopt; }

std::vector<walk::Row> rowsWindow(const std::vector<walk::Row>& rows, int) { return rows; }

}  // namespace pellora::daemon
