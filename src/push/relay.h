// The push relay's credential and the calls of its client: enrolment with an
// invite, the relay's account of a credential, and the credential file.
// Functions are thread-safe; records are plain values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::base {
class Context;
}

namespace pellora::push {

// The relay used when no URL is given.
inline constexpr std::string_view kDefaultRelayURL = "https://relay.pellora.app";

// The credential the relay issued, and the JSON of relay.json.
struct RelayCredential {
  std::string url;
  std::string credential_id;
  std::string secret;  // never shown or logged
  std::string enrolled_at;  // RFC 3339, omitted when empty

  bool Complete() const { return !url.empty() && !credential_id.empty() && !secret.empty(); }
};

// The relay's answer about a credential.
struct RelayStatus {
  std::string credential_id;
  std::string label;
  int tokens = 0;
  int pushes = 0;
};

// Reads the credential file; a missing file is the empty credential.
base::Result<RelayCredential> LoadRelayCredential(const std::string& path);
// Writes it whole (a temporary "relay-*.json" renamed over it), mode 0600,
// making the directory (0700) when missing.
base::Status SaveRelayCredential(const std::string& path, const RelayCredential& cred);
// Whether the credential file could be written now: its directory exists or
// can be made, and a file can be created in it. Checked before an invite is
// spent.
base::Status CheckWritable(const std::string& path);

// Trades an invite for a credential (POST base/v1/enroll). Nothing is
// written. The relay must be https, or http on a loopback address.
base::Result<RelayCredential> Enroll(const base::Context& ctx, std::string_view base_url, std::string_view invite);
// What the relay holds for the credential (GET base/v1/whoami).
base::Result<RelayStatus> CheckRelay(const base::Context& ctx, const RelayCredential& cred);
// Refuses a relay URL that would carry the credential in the clear: https,
// or http to 127.0.0.1, ::1 or localhost only.
base::Status CheckRelayURL(std::string_view url);

void to_json(json::Value& j, const RelayCredential& v);
void from_json(json::Reader& r, RelayCredential& v);
void from_json(json::Reader& r, RelayStatus& v);

}  // namespace pellora::push
