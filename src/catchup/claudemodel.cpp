/*
 * Passes each model call on to the command line runner and returns its result unchanged, errors
 * included.
 */
#include "catchup/claudemodel.h"

namespace pellora::catchup {

base::Result<std::string> ClaudeModel::Complete(const base::Context& ctx, const std::string& system,
                                                const std::string& input, const std::string& call) {
  return cli_->Complete(ctx, system, input, call);
}

base::Result<std::string> ClaudeModel::CompleteStream(const base::Context& ctx, const std::string& system,
                                                      const std::string& input, const std::string& call,
                                                      const ChunkFunc& on_chunk) {
  brief::TextCallback forward;
  // An empty `on_chunk` leaves `forward` empty; wrapped, it would look set and throw when called.
  // It is held by reference, for this call only.
  if (on_chunk) forward = [&on_chunk](const std::string& so_far) { on_chunk(so_far); };
  return cli_->CompleteStream(ctx, system, input, call, forward);
}

}  // namespace pellora::catchup
