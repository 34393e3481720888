// The pairing loop and the terminal QR code, shared by `pellora pair` and
// the set-up run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/client.h"
#include "cmd/common.h"

namespace pellora::cmd {

// Pairs devices: one code, and on a terminal "Pair another device?".
base::Status pairDevices(LineReader& in, bool interactive, const client::Client& c,
                         bool wait);

// The QR code of `text` at level M, drawn with half blocks: two module rows a
// line, a light margin of 2 modules.
base::Result<std::string> qrText(std::string_view text);
// The dark modules of the QR code of `text` at level M, row by row, and its
// side; for tests.
base::Result<std::vector<std::vector<bool>>> qrModules(std::string_view text);

// The WebSocket address as shown to the user: 100.64.1.2 for
// ws://100.64.1.2:8791/ws.
std::string hostOf(std::string_view url);

}  // namespace pellora::cmd
