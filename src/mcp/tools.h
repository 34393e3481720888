// The tools of `pellora mcp`: send_file, which sends a file of the machine
// to the user's app, and show_table and show_chart, which show data the
// agent passes; their descriptors, checks and uploads to the daemon. The
// functions keep no state: each call is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "json/fwd.h"
#include "mcp/server.h"
#include "protocol/feed.h"

namespace pellora::mcp {

// The largest file or encoded visual an agent may send ("40 MB").
inline constexpr std::int64_t kSendLimit = std::int64_t{40} << 20;
// The limit of one upload request.
inline constexpr base::Duration kUploadLimit = std::chrono::seconds(120);

// The tool descriptors of tools/list: send_file, then show_table and
// show_chart.
json::Value sendFileTool();
std::vector<json::Value> visualTools();

// The table or chart with its title trimmed (and a chart's kind normalised), and the
// problem; the problem is empty when the visual is valid.
std::pair<protocol::TableSpec, std::string> ValidateTable(protocol::TableSpec spec);
std::pair<protocol::ChartSpec, std::string> ValidateChart(protocol::ChartSpec spec);
// "table, 12 rows by 3 columns"; "line chart, 120 points, 3 series".
std::string tableSummary(const protocol::TableSpec& spec);
std::string chartSummary(const protocol::ChartSpec& spec);

// A size for people: "1023 bytes", "2 KB", "40.0 MB".
std::string humanBytes(std::int64_t n);

// Sends the file at `path` (relative paths under `cwd`) for the session.
ToolResult SendFile(const std::string& socket, const std::string& session_id, const std::string& cwd,
                    const std::string& path, const std::string& caption);
// Shows a validated table or chart (`kind` "table" or "chart") for the
// session.
ToolResult ShowVisual(const std::string& socket, const std::string& session_id, const std::string& kind,
                      const json::Value& spec, const std::string& title, const std::string& summary);

}  // namespace pellora::mcp
