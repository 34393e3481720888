// The language model as the walkthrough and the catch-up call it: one
// completion of a system text and an input, named by the call it serves
// ("walkthrough pick", "walkthrough outline", ...). Implementations must
// take concurrent calls.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellora::catchup {

class Model {
 public:
  virtual ~Model() = default;
  // The reply text (expected to hold one JSON object, perhaps with text or
  // a code fence around it), or an error when no reply could be had,
  // including when `ctx` ends first.
  virtual base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                             const std::string& input, const std::string& call) = 0;
};

// Receives the whole reply so far, on the calling task, after each piece of
// text that arrives.
using ChunkFunc = std::function<void(const std::string& so_far)>;

// What a model offers besides Complete when it can hand out its reply while
// it is written. Callers find it with dynamic_cast on their Model.
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The whole reply text, or an error, as Complete; `on_chunk` (may be
  // empty) sees the reply grow.
  virtual base::Result<std::string> CompleteStream(const base::Context& ctx, const std::string& system,
                                                   const std::string& input, const std::string& call,
                                                   const ChunkFunc& on_chunk) = 0;
};

}  // namespace pellora::catchup
