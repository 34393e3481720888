// What each session is called: its project's (or configured) name, numbered
// among live sessions of the same name with numbers that stay for a
// session's life, the product's spoken name added where products mix, and
// the user's own name over all of it.
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "harness/harness.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

// Counted in characters, not bytes, and after cleaning, so surplus spaces do not use it up.
constexpr int kLongestSessionName = 40;

std::string id8(const std::string& id) { return id.substr(0, 8); }

// The user's name for a session: words joined by single spaces, with
// control characters (C0, DEL and C1) taken out, since the name reaches
// pane titles, logs and speech.
std::string cleanSessionName(std::string_view raw) {
  std::string printable;
  for (std::size_t i = 0; i < raw.size();) {
    base::DecodedRune r = base::DecodeRune(raw.substr(i));
    // A decoded size of 0 still moves on by one byte, or the loop would never end.
    std::size_t len = r.size == 0 ? 1 : r.size;
    bool control = r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0);
    // Tabs and newlines are control characters too, but stay in so that Fields can split words at
    // them. "my \t own\x07 name" loses the bell here and comes out as "my own name".
    if (control && !base::IsSpace(r.rune)) {
      i += len;
      continue;
    }
    printable.append(raw.substr(i, len));
    i += len;
  }
  return base::Join(base::Fields(printable), " ");
}

}  // namespace

// Sessions with equal keys are numbered together. Those without a known project get the start of
// their own id, so they are not lumped together as one project.
std::string nameKey(const std::string& project, const std::string& session_id) {
  if (project.empty() || project == "unknown") return id8(session_id);
  return project;
}

// The number shows only while others share the name: ordinal 2 gives "atlas 2" with a count of 2,
// but plain "atlas" with a count of 1.
std::string displayName(const std::string& base, int count, const registry::Session& s) {
  if (!s.CustomName.empty()) return s.CustomName;
  if (count > 1 && s.Ordinal > 0) return base::Sprintf("%s %d", base, s.Ordinal);
  return base;
}

// Works in two passes so that a newcomer cannot take a number someone holds: first the stored
// ordinals are kept, then the rest get the smallest free ones. Stored ordinals 2, 0, 0 in order of
// first sight become 2, 1, 3.
std::map<std::string, std::int64_t> assignOrdinals(const std::vector<registry::Session>& group) {
  std::vector<const registry::Session*> order;
  for (const auto& s : group) order.push_back(&s);
  // Stable, so sessions first seen at the same moment keep the order of the group.
  std::stable_sort(order.begin(), order.end(),
                   [](const registry::Session* a, const registry::Session* b) { return a->FirstSeen < b->FirstSeen; });
  std::map<std::string, std::int64_t> out;
  std::set<std::int64_t> taken;
  for (const auto* s : order) {
    // When two sessions store the same number, the one seen first keeps it; the insert fails for
    // the other, which gets a new number below.
    if (s->Ordinal > 0 && taken.insert(s->Ordinal).second) out[s->SessionID] = s->Ordinal;
  }
  std::int64_t next = 1;
  for (const auto* s : order) {
    if (out.count(s->SessionID)) continue;
    while (taken.count(next)) ++next;
    taken.insert(next);
    out[s->SessionID] = next;
  }
  return out;
}

std::map<std::string, std::vector<registry::Session>> Daemon::byHarnessWhenMixed(
    const std::vector<registry::Session>& group) {
  std::map<std::string, std::vector<registry::Session>> bySpoken;
  for (const auto& s : group) bySpoken[harness::Kind(kindOf(s)).Spoken()].push_back(s);
  // With a single product the whole group comes back under an empty key, which nameGroup reads as
  // no product name to add.
  if (bySpoken.size() >= 2) return bySpoken;
  return {{"", group}};
}

// Counts what byHarnessWhenMixed would group, without copying records:
// this runs on every transcript line.
std::pair<std::string, int> Daemon::nameBase(const std::string& name, const registry::Session& s) {
  const std::string key = nameKey(s.Project, s.SessionID);
  const std::string spoken = harness::Kind(kindOf(s)).Spoken();
  std::map<std::string, int> bySpoken{{spoken, 1}};
  // Starts at 1 for `s` itself, which the loop skips, so it counts once whether or not it is among
  // the live sessions.
  int count = 1;
  for (const auto& other : liveSessions()) {
    if (other.SessionID == s.SessionID || other.Nested) continue;
    if (nameKey(other.Project, other.SessionID) != key) continue;
    ++count;
    ++bySpoken[harness::Kind(kindOf(other)).Spoken()];
  }
  // Where products mix, the count covers only the session's own. Two Claude sessions and one Codex
  // on "atlas" give "atlas Claude" with 2 and "atlas Codex" with 1, so the Codex one goes
  // unnumbered.
  if (bySpoken.size() >= 2) return {name + " " + spoken, bySpoken[spoken]};
  return {name, count};
}

// Stores new names and ordinals for one group and returns whether a name changed. A change of
// ordinal alone is saved but neither announced nor reported.
bool Daemon::nameGroup(const std::string& key, const std::string& spoken, const std::vector<registry::Session>& group) {
  std::map<std::string, std::int64_t> numbers;
  // A session on its own gets no new number and keeps its stored ordinal, so it can show it again
  // when another joins.
  if (group.size() > 1) numbers = assignOrdinals(group);
  bool changed = false;
  for (const auto& s : group) {
    registry::Session numbered = s;
    if (auto it = numbers.find(s.SessionID); it != numbers.end()) numbered.Ordinal = it->second;
    std::string base = configuredName(key);
    if (!spoken.empty()) base += " " + spoken;
    std::string name = displayName(base, static_cast<int>(group.size()), numbered);
    // Skips the write when name and ordinal are already as stored, so a repeated refresh leaves
    // the registry alone.
    if (name == s.Identity.name && numbered.Ordinal == s.Ordinal) continue;
    registry::Session updated = reg->Update(s.SessionID, [&](registry::Session& rec) {
      rec.Ordinal = numbered.Ordinal;
      rec.Identity.name = name;
    });
    if (name != s.Identity.name) {
      logf("names: %s is now called %q", id8(s.SessionID), name);
      announceSession(updated);
      changed = true;
    }
  }
  return changed;
}

// Groups live sessions by key, then by product where these mix, and names each group. Nested
// sessions are neither named nor counted.
bool Daemon::refreshNames() {
  std::map<std::string, std::vector<registry::Session>> groups;
  for (const auto& s : liveSessions()) {
    if (!s.Nested) groups[nameKey(s.Project, s.SessionID)].push_back(s);
  }
  bool changed = false;
  for (const auto& [key, group] : groups) {
    for (const auto& [spoken, sub] : byHarnessWhenMixed(group)) {
      // nameGroup stands before the `||` because the other order would skip the remaining groups
      // after the first change.
      changed = nameGroup(key, spoken, sub) || changed;
    }
  }
  if (changed) {
    cardChanged();
    syncPaneTitles();
  }
  return changed;
}

std::string Daemon::configuredName(const std::string& key) {
  auto it = cfg.Identities.find(key);
  if (it != cfg.Identities.end() && !it->second.Name.empty()) return it->second.Name;
  return key;
}

// Checks length, then that the session exists, then clashes, and writes only when all pass. A name
// that is empty after cleaning skips the clash checks and clears the user's name, so the numbered
// one returns.
base::Result<std::string> Daemon::renameSession(const std::string& session_id, const std::string& raw) {
  std::string name = cleanSessionName(raw);
  if (base::RuneCount(name) > static_cast<std::size_t>(kLongestSessionName)) {
    return std::unexpected(base::Error(base::Sprintf("a name can be at most %d characters", kLongestSessionName)));
  }
  if (!reg->Get(session_id)) return std::unexpected(base::Error("that session is not known"));
  if (!name.empty()) {
    for (const auto& other : liveSessions()) {
      // Compares with the names live sessions show now, ignoring case: "ATLAS 2" is refused while
      // another is called "atlas 2". The session's own name is no clash.
      if (other.SessionID != session_id && base::EqualFold(other.Identity.name, name)) {
        return std::unexpected(
            base::Error(base::Sprintf("%q is already the name of another session", other.Identity.name)));
      }
    }
    if (base::EqualFold(name, "Pellora")) {
      return std::unexpected(base::Error(base::Sprintf("%q is Pellora's own name", name)));
    }
  }
  // Must be stored before refreshNames, which builds the shown name from it. That name is then
  // read back because it can differ from the input: clearing the user's name may give "atlas 1".
  reg->Update(session_id, [&](registry::Session& rec) { rec.CustomName = name; });
  refreshNames();
  std::string now = reg->Get(session_id).value_or(registry::Session{}).Identity.name;
  logf("names: %s renamed to %q", id8(session_id), now);
  return now;
}

}  // namespace pellora::daemon
