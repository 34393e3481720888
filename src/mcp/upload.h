// The role's requests of the daemon's local API: a client over the unix
// socket, and the upload of a file or visual for a session. Internal to the
// package; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "client/client.h"

namespace pellora::mcp {

// A client of the local API whose one limit bounds each whole request.
client::Client unixClient(const std::string& socket, base::Duration limit);

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s);

// POST /mcp/send-file for the session with `name` and `body`; the answer
// whatever its status (its body cut to 64 KiB), or the transport error.
std::expected<client::Answer, base::Error> uploadToDaemon(const std::string& socket, const std::string& session_id,
                                                          const std::string& name, std::string_view body,
                                                          std::string_view content_type);

}  // namespace pellora::mcp
