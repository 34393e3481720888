// The flow controls, holds, resumes and detours in their least form: no
// control changes a flow yet, and the local route answers that it is not
// available.
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"

namespace pellora::daemon {

std::string flowRegistry::flowControl(const protocol::FlowControl&, const std::string&) { return ""; }

std::string flowRegistry::jumpFlow(const flowRef&, const protocol::FlowControl&) { return ""; }

void flowRegistry::replanFlow(const flowRef&, std::int64_t, std::vector<flowPart>, const std::string&) {}

void flowRegistry::handleFlowControl(net::ResponseWriter& w, net::ServerRequest& r) { d.handleUnavailable(w, r); }

void flowRegistry::stopFlowAt(const flowRef&, const protocol::FlowControl&, const std::string&) {}

std::string flowRegistry::resumeFlow(const flowRef&, bool) { return ""; }

std::string flowRegistry::askFlow(const flowRef&, flowQuestion, const protocol::FlowControl&) { return ""; }

void flowRegistry::sayFlowLine(const flowRef&, std::int64_t, const std::string&, const sceneDoc&) {}

}  // namespace pellora::daemon
