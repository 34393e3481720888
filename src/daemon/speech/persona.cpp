// The persona's own voice: the configured one when the engine offers it,
// else the one remembered in "pellora-voice.json", else a fresh choice that
// no project is named like or pinned to and that the fewest sessions use.
#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/speech/speech.h"
#include "identity/identity.h"
#include "json/record.h"
#include "registry/registry.h"

namespace pellora::daemon {

namespace {

// Settles which of the engine's voices the persona speaks with and keeps that choice across
// restarts in a small JSON file. The settling function tries the configured voice, then the
// recalled one, then a computed choice, and writes the file in the first case and when nothing
// could be recalled. The computed choice reads the configured identities and the session registry,
// so its result can change as sessions come and go; the file is what keeps the voice steady.
constexpr std::string_view kPersonaVoiceFile = "pellora-voice.json";

bool offers(const std::vector<std::string>& voices, const std::string& voice) {
  return std::find(voices.begin(), voices.end(), voice) != voices.end();
}

}  // namespace

void to_json(json::Value& j, const pelloraVoiceRecord& v) {
  json::Writer w(j);
  w.Always("voice", v.Voice);
}

void from_json(json::Reader& r, pelloraVoiceRecord& v) { r.Read("voice", v.Voice); }

std::string Daemon::settlePelloraVoice(const std::vector<std::string>& list) {
  // The computed choice takes the front of a list built from these voices, so an empty list has to
  // end here.
  if (list.empty()) return "";
  std::string configured = base::TrimSpace(cfg.PelloraVoice.empty() ? cfg.BraskVoice : cfg.PelloraVoice);
  if (!configured.empty()) {
    if (offers(list, configured)) {
      // A pin to a project brings a log line and nothing more; the configured voice is used and
      // remembered all the same.
      warnIfPinnedToAProject(configured);
      rememberPelloraVoice(configured);
      return configured;
    }
    logf("pellora voice: %q is configured but this engine does not offer it; choosing one", configured);
  }
  std::string recalled = recalledPelloraVoice();
  // Returned without writing, as the file already holds this voice.
  if (!recalled.empty() && offers(list, recalled)) return recalled;
  std::string chosen = choosePelloraVoice(list);
  if (recalled.empty()) {
    logf("pellora voice: settled on %q", chosen);
    rememberPelloraVoice(chosen);
    return chosen;
  }
  // The substitute is deliberately not remembered: the file keeps the old voice, which is used
  // again once an engine offers it.
  logf("pellora voice: remembered %q is not offered by this engine; using %q until it is", recalled, chosen);
  return chosen;
}

std::string Daemon::choosePelloraVoice(const std::vector<std::string>& voices) {
  std::string own = identity::MatchByName("pellora", voices);
  if (!own.empty()) return own;

  std::vector<registry::Session> records = reg->All();
  std::vector<std::string> names;
  for (const auto& [key, entry] : cfg.Identities) names.push_back(key);
  for (const auto& s : records) {
    if (!s.Project.empty()) names.push_back(s.Project);
  }
  std::set<std::string> lowerNames;
  // Lowercased so that a voice "Atlas" is ruled out by a project "atlas"; the excluded set below
  // is compared exactly, as it holds voice names.
  for (const auto& n : names) lowerNames.insert(base::ToLower(n));
  std::set<std::string> excluded;
  for (const auto& [key, entry] : cfg.Identities) {
    if (!entry.Voice.empty()) excluded.insert(entry.Voice);
  }
  // Also rules out the voice each project would be matched to by name, whether the name comes from
  // the configuration or from a recorded session.
  for (const auto& n : names) {
    std::string named = identity::MatchByName(n, voices);
    if (!named.empty()) excluded.insert(named);
  }
  std::map<std::string, int> liveUses, allUses;
  for (const auto& s : records) {
    if (s.Identity.voice.empty()) continue;
    ++allUses[s.Identity.voice];
    // Nested sessions and those without a process id count towards total use but not towards live
    // use.
    if (s.ClaudePID != 0 && !s.Nested) ++liveUses[s.Identity.voice];
  }

  std::vector<std::string> candidates;
  for (const auto& v : voices) {
    if (lowerNames.count(base::ToLower(v)) == 0 && excluded.count(v) == 0) candidates.push_back(v);
  }
  // When projects claim every voice, sharing one is accepted and the whole list competes again,
  // which also keeps the list from being empty at the end.
  if (candidates.empty()) candidates = voices;
  // Live use weighs first, then total use, then the name, so equal counts give the same answer
  // each time. With live/total uses of 1/5, 0/9 and 0/3 the order is 0/3, 0/9, 1/5. Looking up a
  // voice nobody uses inserts a count of zero.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    if (liveUses[a] != liveUses[b]) return liveUses[a] < liveUses[b];
    if (allUses[a] != allUses[b]) return allUses[a] < allUses[b];
    return a < b;
  });
  return candidates.front();
}

std::string Daemon::recalledPelloraVoice() {
  if (cfg.StateDir.empty()) return "";
  auto text = base::ReadFile(cfg.StateDir + "/" + std::string(kPersonaVoiceFile));
  // A file that is missing, unreadable or not decodable gives the same empty answer as no memory
  // at all, so the caller settles afresh and writes a new record.
  if (!text) return "";
  auto record = json::Decode<pelloraVoiceRecord>(*text);
  if (!record) return "";
  return base::TrimSpace(record->Voice);
}

void Daemon::rememberPelloraVoice(const std::string& voice) {
  if (cfg.StateDir.empty()) return;
  std::string path = cfg.StateDir + "/" + std::string(kPersonaVoiceFile);
  // Failure to encode and failure to write end in the same log line; the caller still uses the
  // voice it settled on, and just the memory of it is lost.
  auto encoded = json::Encode(pelloraVoiceRecord{voice});
  // A temporary file of its own per write, flushed before the rename: two
  // settles at once or a crash never leave a torn or empty file.
  base::Status st = encoded ? config::WriteFileAtomic(path, *encoded, 0600) : base::Status(std::unexpected(encoded.error()));
  if (!st) logf("pellora voice: remembering it failed: %v", st.error());
}

void Daemon::warnIfPinnedToAProject(const std::string& voice) {
  for (const auto& [key, entry] : cfg.Identities) {
    if (entry.Voice.empty() || entry.Voice != voice) continue;
    logf("pellora voice: %q is configured for Pellora and also pinned to %s; Pellora keeps it, so %s speaks in a "
         "voice of its own until one of the two is changed",
         voice, key, key);
    // One warning is enough, so the search ends at the first project pinned to this voice.
    return;
  }
}

}  // namespace pellora::daemon
