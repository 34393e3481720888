// The data calls a plugin's program may make, answered inside the daemon
// with the user's git, the signed-in gh and the daemon's sessions. Each call
// checks its arguments and the plugin's read paths before it runs anything.
// HostAPI holds only settings: calls may run at once from several threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "json/fwd.h"
#include "plugin/manifest.h"

namespace pellora::plugin {

// The data calls of one run.
class DataAPI {
 public:
  virtual ~DataAPI() = default;
  // Answers call `name` with `args` (an object, or null when absent).
  virtual base::Result<json::Value> Call(const base::Context& ctx, const Plugin& plugin, std::string_view name,
                                         const json::Value& args) = 0;
};

class HostAPI : public DataAPI {
 public:
  // Session summaries, most recent first, at most `limit`; unset: none.
  std::function<json::Value(int limit)> Sessions;
  // The GitHub command line; empty: gh on PATH.
  std::string GH;
  // The daemon's state directory, where plugins write their scratch: git
  // never runs in a repository there, whose config could run programs.
  std::string StateDir;

  base::Result<json::Value> Call(const base::Context& ctx, const Plugin& plugin, std::string_view name,
                                 const json::Value& args) override;

 private:
  base::Result<json::Value> gitLog(const base::Context& ctx, const Plugin& plugin, const json::Value& args,
                                   int limit);
  base::Result<json::Value> ghList(const base::Context& ctx, std::string_view name, const json::Value& args,
                                   int limit);
};

// An integer argument: a number written as an integer, else `def`; below 1
// gives `def`, above `max` gives `max`.
int IntArg(const json::Value& args, std::string_view key, int def, int max);

}  // namespace pellora::plugin
