/*
 * Turns a draft directory into an installed plugin by renames, and checks an installed one again
 * when it is read. Draft and Installed test the name, then let CheckDir judge the directory;
 * Installed also compares the capabilities with the approved ones. Approve starts from Draft, adds
 * the approval record, swaps directories and answers with Installed, so its result has passed the
 * checks a later read makes. Store holds nothing but Dir, so the methods share state through the
 * disk alone.
 */
#include "plugin/store.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/record.h"

namespace pellora::plugin {

void to_json(json::Value& j, const Approval& v) {
  json::Writer w(j);
  w.Always("id", v.id);
  w.Always("version", v.version);
  w.Always("capabilities", v.capabilities);
  w.Always("hash", v.hash);
  w.Always("approved_at", v.approved_at);
  w.OmitEmpty("previous", v.previous);
}
void from_json(json::Reader& r, Approval& v) {
  r.Read("id", v.id);
  r.Read("version", v.version);
  r.Read("capabilities", v.capabilities);
  r.Read("hash", v.hash);
  r.Read("approved_at", v.approved_at);
  r.Read("previous", v.previous);
}

// Builds the path without looking at the name; Draft refuses unfit names before it calls this.
std::string Store::DraftDir(std::string_view draft_id) const { return base::Join(Dir, ".drafts", draft_id); }

std::string Store::InstalledDir(std::string_view id) const { return base::Join(Dir, id); }

Checked Store::Draft(std::string_view draft_id) const {
  // An empty id would name `.drafts` itself, and ".." or "a/b" would lead out of it or deeper. The
  // empty test must come first, as draft_id[0] needs a character.
  if (draft_id.empty() || draft_id[0] == '.' || draft_id.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(std::vector<std::string>{base::Sprintf("no draft %q", draft_id)});
  return CheckDir(DraftDir(draft_id));
}

base::Result<Plugin> Store::Installed(std::string_view id) const {
  // A dot is refused anywhere, not just in front, so `.drafts` and `.previous-<id>` cannot be read
  // as installed plugins.
  if (id.empty() || id.find_first_of("/\\.") != std::string_view::npos)
    return base::Fail(base::Sprintf("no plugin %q", id));
  const std::string dir = InstalledDir(id);
  // Tells a plugin that is not there from one that is there but fails its check.
  if (!base::Stat(base::Join(dir, "manifest.json")))
    return base::Fail(base::Sprintf("no plugin called %q is installed", id));
  Checked checked = CheckDir(dir);
  if (!checked)
    return base::Fail(base::Sprintf("plugin %s does not check: %s", id, base::Join(checked.error(), "; ")));
  auto text = base::ReadFile(base::Join(dir, "approval.json"));
  if (!text) return base::Fail(base::Sprintf("plugin %s was never approved", id));
  auto approval = json::Decode<Approval>(*text);
  if (!approval) return base::Fail(base::Errorf("plugin %s: approval.json: %w", id, approval.error()));
  const Capabilities& caps = checked->manifest.capabilities;
  // The hash is computed afresh from the manifest on disk, so capabilities edited after the
  // approval stop matching. Version and program are not compared.
  if (CapabilityHash(caps) != approval->hash)
    return base::Fail(base::Sprintf("plugin %s asks for more than was approved (%s); approve it again", id,
                                    caps.Summary()));
  return std::move(*checked);
}

std::vector<Plugin> Store::List() const {
  std::vector<Plugin> out;
  auto entries = base::ReadDir(Dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir || e.name.empty() || e.name[0] == '.') continue;
    // A plugin that Installed refuses is left out and its error dropped, so one broken directory
    // does not spoil the list.
    if (auto p = Installed(e.name)) out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(),
            [](const Plugin& a, const Plugin& b) { return a.manifest.id < b.manifest.id; });
  return out;
}

base::Result<Plugin> Store::Approve(std::string_view draft_id) const {
  Checked draft = Draft(draft_id);
  if (!draft)
    return base::Fail(base::Sprintf("draft %s does not check: %s", draft_id, base::Join(draft.error(), "; ")));
  // The target comes from the manifest, not from draft_id: draft "d1" may install as
  // "recent-commits".
  const std::string id = draft->manifest.id;
  Approval record{.id = id,
                  .version = draft->manifest.version,
                  .capabilities = draft->manifest.capabilities,
                  .hash = CapabilityHash(draft->manifest.capabilities),
                  .approved_at = base::Time::Now().Local().FormatRFC3339Nano(),
                  .previous = {}};
  const std::string installed = InstalledDir(id);
  const std::string previous = base::Join(Dir, ".previous-" + id);
  auto installed_manifest = base::ReadFile(base::Join(installed, "manifest.json"));
  // A readable manifest is enough here, so a version that no longer checks can still be replaced.
  // If it does not decode, the record just names no previous version.
  const bool replacing = installed_manifest.has_value();
  if (replacing)
    if (auto m = json::Decode<Manifest>(*installed_manifest)) record.previous = m->version;

  // The record goes into the draft first, so that the new version arrives
  // whole, approval included, by one rename.
  auto text = json::Encode(record, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  if (auto st = base::WriteFile(base::Join(draft->dir, "approval.json"), *text, 0644); !st) return base::Fail(st.error());
  if (auto st = base::MkdirAll(Dir, 0755); !st) return base::Fail(st.error());

  // The older previous version stays until the new one is in place.
  const std::string older = previous + ".replaced";
  bool had_older = false;
  if (replacing) {
    // Going from 0.2.0 to 0.3.0 with 0.1.0 kept: 0.1.0 moves to `.replaced`, 0.2.0 to
    // `.previous-<id>`, then the draft moves in. A leftover `.replaced` goes first, because a
    // rename cannot replace a non-empty directory.
    if (auto st = base::RemoveAll(older); !st) return base::Fail(st.error());
    if (base::Lstat(previous)) {
      if (auto st = base::Rename(previous, older); !st) return base::Fail(st.error());
      had_older = true;
    }
    if (auto st = base::Rename(installed, previous); !st) {
      if (had_older) (void)base::Rename(older, previous);
      return base::Fail(st.error());
    }
  }
  if (auto st = base::Rename(draft->dir, installed); !st) {
    // Undone in reverse order: the old version must leave `.previous-<id>` before the older one
    // can take that name back.
    if (replacing) {
      (void)base::Rename(previous, installed);
      if (had_older) (void)base::Rename(older, previous);
    }
    return base::Fail(st.error());
  }
  // A failure is ignored since the new version is already in place; the next replacing approval
  // clears the leftover.
  if (had_older) (void)base::RemoveAll(older);
  return Installed(id);
}

}  // namespace pellora::plugin
