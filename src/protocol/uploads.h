// The names the hub gives the files of its uploads folder (pictures and
// clips from the apps, files sent by agents, stills of videos), shared by
// the hub, which makes and serves them, and its satellites, which fetch
// them. Thread-safe: the sequence behind the names is atomic.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pellora::protocol {

// The one name form, anchored: "<unix nanoseconds>-<sequence>-<32 hex
// digits>.<ext>", the extension 1 to 10 lower-case letters or digits.
inline constexpr std::string_view kUploadNamePattern = R"re(^[0-9]+-[0-9]+-[0-9a-f]{32}\.[a-z0-9]{1,10}$)re";

// A new upload name of that form: the process-wide sequence keeps names of
// one nanosecond apart, and the 128 random bits make a name impossible to
// guess, since anyone who has one can fetch the file. Fails only when the
// random source does.
base::Result<std::string> NewUploadName(base::Time now, std::string_view ext);

}  // namespace pellora::protocol
