// The hook's side of a permission prompt: the prompt a PermissionRequest
// hook opens, and the hook's tool input filled into a prompt that is
// already waiting. Prompts relayed over the agent's channel are not held
// by this daemon, so the hook's prompt never has a relayed twin to claim.
#include "daemon/agentlink/agentlink.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

protocol::PermissionPrompt Daemon::hookPrompt(const std::string&, const std::string& tool,
                                              const json::Value& tool_input) {
  protocol::PermissionPrompt prompt;
  prompt.tool = tool;
  if (!tool_input.is_null()) prompt.HookInput = tool_input;
  prompt.BuildPromptPreview();
  return prompt;
}

bool Daemon::fillPrompt(const std::string& session_id, const std::string& tool, const json::Value& tool_input,
                        const std::string& agent_id) {
  if (tool_input.is_null() || !reg->Get(session_id)) return false;
  bool filled = false;
  registry::Session updated = reg->Update(session_id, [&](registry::Session& rec) {
    protocol::Waiting& w = rec.Waiting;
    if (!w.prompt || w.tool != tool || !w.prompt->HookInput.is_null()) return;
    protocol::PermissionPrompt prompt = *w.prompt;
    prompt.HookInput = tool_input;
    prompt.BuildPromptPreview();
    w.prompt = std::move(prompt);
    if (w.agent_id.empty()) w.agent_id = agent_id;
    filled = true;
  });
  if (filled) announceSession(updated);
  return filled;
}

}  // namespace pellora::daemon
