// The `claude` command line as the catch-up's and the walkthrough's model:
// a thin adapter that hands Complete and CompleteStream on to a
// brief::ClaudeCLI. Thread-safe: the runner keeps no state between calls.
#pragma once

#include <memory>
#include <string>

#include "brief/claude.h"
#include "catchup/model.h"

namespace pellora::catchup {

class ClaudeModel final : public Model, public Streamer {
 public:
  explicit ClaudeModel(std::shared_ptr<const brief::ClaudeCLI> cli) : cli_(std::move(cli)) {}

  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system, const std::string& input,
                                     const std::string& call) override;
  base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& system,
                                           const std::string& input, const std::string& call,
                                           const ChunkFunc& on_chunk) override;

 private:
  std::shared_ptr<const brief::ClaudeCLI> cli_;
};

}  // namespace pellora::catchup
