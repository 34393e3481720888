// Each session's identity: its name, a voice from the session pool (never
// the persona's), its colour and its pictogram noun, with the configured
// `identities` laid over them. Settling decides and logs; the callers store.
#include <algorithm>
#include <set>

#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "identity/identity.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

// Compares exactly, so a voice that differs only in case counts as not offered.
bool poolOffers(const std::vector<std::string>& pool, const std::string& voice) {
  return std::find(pool.begin(), pool.end(), voice) != pool.end();
}

// The voices of live sessions other than `session_id`.
std::set<std::string> voicesInUse(const std::vector<registry::Session>& live, const std::string& session_id) {
  std::set<std::string> used;
  for (const auto& s : live) {
    // The session's own voice is left out so that it does not block itself.
    if (s.SessionID != session_id && !s.Identity.voice.empty()) used.insert(s.Identity.voice);
  }
  return used;
}

// Whether the `identities` entry of `key` sets the voice in the end (a
// configured voice that is the persona's own is kept off).
template <class Overrides>
bool overridePinsVoice(const Overrides& identities, const std::string& key, const std::string& personaVoice) {
  auto it = identities.find(key);
  if (it == identities.end() || it->second.Voice.empty()) return false;
  // Has to agree with the persona check in applyIdentityOverride, or settleIdentity would misjudge
  // which voice wins. With no persona voice, any configured voice counts.
  return personaVoice.empty() || it->second.Voice != personaVoice;
}

}  // namespace

// Builds the name in two steps: settling gives the project's or configured name, then nameBase and
// displayName add product and number or put the user's name in its place. With two live "atlas"
// sessions of one product, the one with ordinal 2 becomes "atlas 2".
protocol::Identity Daemon::ensureIdentity(const registry::Session& s, const std::string& project) {
  protocol::Identity id = dressShape(project, s, settleIdentity(project, s));
  registry::Session named = s;
  // nameBase groups by the record's project, so a record without one borrows the project passed
  // in; one that has its own keeps it.
  if (named.Project.empty()) named.Project = project;
  auto [base, count] = nameBase(id.name, named);
  id.name = displayName(base, count, named);
  return id;
}

// The voice is settled in this order: one named like the project, the one the session has, a newly
// chosen one. The configured override is laid over the result last.
protocol::Identity Daemon::settleIdentity(const std::string& project, const registry::Session& s) {
  std::vector<std::string> pool = voices->pool();
  std::string persona = voices->persona();

  protocol::Identity id = s.Identity;
  id.name = nameKey(project, s.SessionID);
  // A stored colour stays. A new one is derived from the project alone, so sessions of one project
  // start with the same colour.
  if (id.colour.empty()) id.colour = identity::Derive(project, {}).colour;
  std::string match = identity::MatchByName(project, pool);
  if (!match.empty() && match != id.voice) {
    // A configured voice lays itself over the match again at every
    // settling, so that case is told once per project, not at every line.
    if (!overridePinsVoice(cfg.Identities, project, persona) ||
        voices->firstWarning(std::string("\0same name:", 11) + project)) {
      // The warning key starts with a NUL byte, so its length, 11, is given outright; otherwise
      // the string would end before its first letter. The prefix keeps it apart from the bare
      // project key that applyIdentityOverride warns under.
      logf("identity: %s takes the voice of the same name, replacing %q", project, id.voice);
    }
    id.voice = match;
  } else if (!id.voice.empty() && (pool.empty() || poolOffers(pool, id.voice))) {
    // The session keeps the voice it has.
  } else {
    // Reached with no voice, or with one the pool lacks. An empty pool does not bring a stored
    // voice here, so it survives while no voices are listed.
    if (!id.voice.empty()) {
      if (id.voice == persona) {
        logf("identity: %s had voice %q, which is now Pellora's own, reassigning", project, id.voice);
      } else {
        logf("identity: %s had voice %q which this engine does not offer, reassigning", project, id.voice);
      }
    }
    id.voice = chooseVoice(project, s.SessionID, pool);
  }
  return applyIdentityOverride(project, persona, std::move(id));
}

std::string Daemon::chooseVoice(const std::string& project, const std::string& session_id,
                                const std::vector<std::string>& pool) {
  if (pool.empty()) return "";
  if (std::string match = identity::MatchByName(project, pool); !match.empty()) {
    logf("identity: %s takes the voice of the same name", project);
    return match;
  }
  // In "session" scope each session looks for a voice of its own. Otherwise the voice is derived
  // from project and pool alone, so the project's sessions share it.
  if (cfg.IdentityScope == "session") {
    std::string inherited = voiceFromDeadSibling(project, session_id, pool);
    if (!inherited.empty()) {
      logf("identity: %s keeps voice %q from an earlier session in the same project", project, inherited);
      return inherited;
    }
    return spreadAcrossLiveSessions(project, session_id, pool);
  }
  return identity::Derive(project, pool).voice;
}

// Picks the voice of the project's most recently seen other record. It does not test whether that
// record has ended: a live session's voice is in `used` and drops out that way.
std::string Daemon::voiceFromDeadSibling(const std::string& project, const std::string& session_id,
                                         const std::vector<std::string>& pool) {
  std::set<std::string> used = voicesInUse(liveSessions(), session_id);
  std::string best;
  base::Time bestSeen = base::Time::Unix(0, 0);
  for (const auto& s : reg->All()) {
    if (s.SessionID == session_id || s.Project != project || s.Identity.voice.empty()) continue;
    if (used.count(s.Identity.voice) || !poolOffers(pool, s.Identity.voice)) continue;
    // Strictly later wins, so of two records seen at the same moment the first one met is kept.
    if (s.LastSeen.After(bestSeen)) {
      bestSeen = s.LastSeen;
      best = s.Identity.voice;
    }
  }
  return best;
}

// Starts at a place hashed from project and session, so the same session starts at the same voice
// while the pool is unchanged. With pool A, B, C, start 2 and C in use, the next index is (2 + 1)
// % 3 = 0, which gives A. The pool must not be empty, which chooseVoice checks.
std::string Daemon::spreadAcrossLiveSessions(const std::string& project, const std::string& session_id,
                                             const std::vector<std::string>& pool) {
  std::size_t start = identity::bucket(project + ":" + session_id, "voice") % pool.size();
  std::set<std::string> used = voicesInUse(liveSessions(), session_id);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::string& v = pool[(start + i) % pool.size()];
    if (!used.count(v)) return v;
  }
  // Every voice is in use, so the session shares the one it started from.
  return pool[start];
}

protocol::Identity Daemon::applyIdentityOverride(const std::string& key, const std::string& personaVoice,
                                                 protocol::Identity id) {
  auto it = cfg.Identities.find(key);
  if (it == cfg.Identities.end()) return id;
  const config::IdentityOverride& o = it->second;
  if (!o.Name.empty()) id.name = o.Name;
  if (!o.Colour.empty()) id.colour = o.Colour;
  if (!o.Shape.empty()) id.shape = o.Shape;
  // Only the voice is refused when it is the persona's; the configured name, colour and shape
  // above still apply. The warning comes once per key, as this runs at every settling.
  if (!personaVoice.empty() && o.Voice == personaVoice) {
    if (voices->firstWarning(key)) {
      logf("identity: the configured voice for %s is %q, which is Pellora's own; keeping %q instead", key, o.Voice,
           id.voice);
    }
  } else if (!o.Voice.empty()) {
    id.voice = o.Voice;
  }
  return id;
}

}  // namespace pellora::daemon
