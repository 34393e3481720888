// The plugin store on disk: drafts under `.drafts/<draft id>`, installed
// plugins under their id with the user's approval in `approval.json`, and
// the version installed before the latest approval under `.previous-<id>`.
// No lock and no cache: every call reads the disk afresh. Concurrent
// approvals of the same id are not serialised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/manifest.h"

namespace pellora::plugin {

// approval.json of an installed plugin.
struct Approval {
  std::string id;
  std::string version;
  Capabilities capabilities;
  std::string hash;
  std::string approved_at;  // RFC 3339, local time
  std::string previous;     // the version installed before; empty: none
};

void to_json(json::Value& j, const Approval& v);
void from_json(json::Reader& r, Approval& v);

struct Store {
  std::string Dir;

  std::string DraftDir(std::string_view draft_id) const;
  std::string InstalledDir(std::string_view id) const;
  // The checked draft, or its problems.
  Checked Draft(std::string_view draft_id) const;
  // The checked plugin whose capabilities are the approved ones.
  base::Result<Plugin> Installed(std::string_view id) const;
  // Every installed plugin that Installed accepts, by id.
  std::vector<Plugin> List() const;
  // Installs a draft with its approval, keeping the version it replaces as
  // `.previous-<id>`. Either the new version is installed with its approval
  // or the old one stays installed.
  base::Result<Plugin> Approve(std::string_view draft_id) const;
};

}  // namespace pellora::plugin
