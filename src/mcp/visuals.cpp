// show_table and show_chart: their descriptors, the checks of the data the
// agent passes, the short summaries and the upload as a JSON document.
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "mcp/tools.h"
#include "mcp/upload.h"

namespace pellora::mcp {

namespace {

// The limits are also written out in the tool descriptions below, so a new figure must be changed
// there too.
constexpr std::size_t kMaxColumns = 50;
constexpr std::size_t kMaxRows = 5000;
// One list serves the schema's enum, the check in ValidateChart and its message. Entries must be
// lower case, because the agent's kind is lowered before it is compared.
constexpr const char* kChartKinds[] = {"bar", "line", "area", "point", "pie"};

json::Value typed(const char* type) { return json::Value{{"type", type}}; }

json::Value described(const char* type, const char* description) {
  return json::Value{{"description", description}, {"type", type}};
}

// "1 row", "12 rows".
std::string counted(std::size_t n, const char* word) {
  // Zero takes the plural, "0 rows". The plural is a bare added s, which chartSummary has to undo
  // for "series".
  if (n == 1) return std::string("1 ") + word;
  return base::Sprintf("%d %ss", n, word);
}

}  // namespace

// The schemas give the shape alone: the size limits, and the rule that a row has as many cells as
// there are columns, stand in the description text and are enforced by ValidateTable and
// ValidateChart.
std::vector<json::Value> visualTools() {
  json::Value cell = json::Value::object();
  cell["type"] = json::Value::array({"string", "number", "boolean", "null"});
  json::Value row = json::Value{{"items", cell}, {"type", "array"}};
  json::Value table = json::Value::object();
  table["name"] = "show_table";
  table["description"] =
      "Show a table in the user's Pellora app, in this session's conversation, drawn natively (scrollable, readable "
      "on a phone). Use it for tabular results the user wants to look at: comparisons, test timings, lists of items "
      "with attributes. columns are the header; each row has one cell per column (string, number, boolean or null). "
      "At most 50 columns and 5000 rows; the app shows the first 200 inline and the rest on demand.";
  table["inputSchema"] = json::Value{
      {"additionalProperties", false},
      {"properties", json::Value{{"columns", json::Value{{"items", typed("string")}, {"type", "array"}}},
                                 {"rows", json::Value{{"items", row}, {"type", "array"}}},
                                 {"title", typed("string")}}},
      {"required", json::Value::array({"columns", "rows"})},
      {"type", "object"}};

  json::Value kinds = json::Value::array();
  for (const char* k : kChartKinds) kinds.push_back(k);
  json::Value chart = json::Value::object();
  chart["name"] = "show_chart";
  chart["description"] =
      "Show a chart in the user's Pellora app, in this session's conversation, drawn natively with Swift Charts. "
      "kind is bar, line, area, point or pie. data is a list of objects, one per point; x and y name the fields to "
      "plot (y must be a number; x a string, number or ISO date). series optionally names a field that splits the "
      "points into several lines, bar groups or colours (long form: one row per point per series). For pie, x is "
      "the slice label and y its size. At most 5000 points. Prefer this over plotting an image when the data is at "
      "hand.";
  json::Value properties = json::Value::object();
  // The fields of the objects are left open because the agent picks their names and passes them in
  // x, y and series.
  properties["data"] = json::Value{{"items", typed("object")}, {"type", "array"}};
  properties["kind"] = json::Value{{"enum", kinds}, {"type", "string"}};
  properties["series"] = described("string", "Optional field that splits points into series.");
  properties["title"] = typed("string");
  properties["x"] = described("string", "Field of each data row for the x axis (or pie slice label).");
  properties["x_label"] = typed("string");
  properties["y"] = described("string", "Numeric field of each data row for the y axis (or pie slice size).");
  properties["y_label"] = typed("string");
  chart["inputSchema"] = json::Value{{"additionalProperties", false},
                                     {"properties", properties},
                                     {"required", json::Value::array({"kind", "x", "y", "data"})},
                                     {"type", "object"}};
  return {table, chart};
}

// Stops at the first problem, going from the counts to the rows in order, and hands the spec back
// with it. A list that is absent counts as empty.
std::pair<protocol::TableSpec, std::string> ValidateTable(protocol::TableSpec spec) {
  spec.title = base::TrimSpace(spec.title);
  std::size_t columns = spec.columns ? spec.columns->size() : 0;
  std::size_t rows = spec.rows ? spec.rows->size() : 0;
  // Moves `spec` out, so each use is a return. The message is an argument and thus finished before
  // the move, which lets it quote a column name.
  auto problem = [&](std::string text) { return std::pair{std::move(spec), std::move(text)}; };
  if (columns == 0) return problem("show_table needs at least one column.");
  if (columns > kMaxColumns) return problem(base::Sprintf("show_table takes at most %d columns; this has %d.", kMaxColumns, columns));
  if (rows == 0) return problem("show_table needs at least one row.");
  if (rows > kMaxRows) return problem(base::Sprintf("show_table takes at most %d rows; this has %d.", kMaxRows, rows));
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& row = (*spec.rows)[i];
    // Has to come before the cells are read: with equal lengths, index `c` is also valid in the
    // column list for the message below.
    if (row.size() != columns) {
      return problem(base::Sprintf("Row %d has %d cells but there are %d columns.", i + 1, row.size(), columns));
    }
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (row[c].is_object() || row[c].is_array()) {
        return problem(base::Sprintf("Row %d, column %q: cells must be a string, number, boolean or null.", i + 1,
                                     (*spec.columns)[c]));
      }
    }
  }
  return {std::move(spec), ""};
}

std::pair<protocol::ChartSpec, std::string> ValidateChart(protocol::ChartSpec spec) {
  spec.title = base::TrimSpace(spec.title);
  // The later comparison with "pie" and the summary rely on this form: " Bar " becomes "bar".
  spec.kind = base::ToLower(base::TrimSpace(spec.kind));
  auto problem = [&](std::string text) { return std::pair{std::move(spec), std::move(text)}; };
  bool known = false;
  std::vector<std::string> names;
  for (const char* k : kChartKinds) {
    names.emplace_back(k);
    known = known || spec.kind == k;
  }
  if (!known) return problem(base::Sprintf("Unknown chart kind %q; use one of %s.", spec.kind, base::Join(names, ", ")));
  // The names aren't trimmed: they are looked up as keys of the rows exactly as given.
  if (spec.x.empty() || spec.y.empty()) return problem("show_chart needs x and y: the names of the fields to plot.");
  std::size_t rows = spec.data ? spec.data->size() : 0;
  if (rows == 0) return problem("show_chart needs at least one data row.");
  if (rows > kMaxRows) return problem(base::Sprintf("show_chart takes at most %d points; this has %d.", kMaxRows, rows));
  for (std::size_t i = 0; i < rows; ++i) {
    const auto& row = (*spec.data)[i];
    std::size_t n = i + 1;
    auto x = row.find(spec.x);
    if (x == row.end() || x->second.is_null()) return problem(base::Sprintf("Data row %d has no %q (the x field).", n, spec.x));
    // An ISO date arrives as a string and isn't parsed, so other text passes as well.
    if (!x->second.is_string() && !x->second.is_number()) {
      return problem(base::Sprintf("Data row %d: %q must be a string, number or ISO date.", n, spec.x));
    }
    auto y = row.find(spec.y);
    // A missing, null or quoted value such as "12" gets the same message. Past this check `y`
    // points to a number, which the conversion to double needs.
    if (y == row.end() || !y->second.is_number()) {
      return problem(base::Sprintf("Data row %d: %q (the y field) must be a number.", n, spec.y));
    }
    double value = y->second.get<double>();
    if (spec.kind == "pie" && value < 0) {
      return problem(base::Sprintf("Data row %d: a pie slice can't be negative (%v).", n, value));
    }
    if (!spec.series.empty()) {
      auto s = row.find(spec.series);
      if (s == row.end() || !s->second.is_string()) {
        return problem(base::Sprintf("Data row %d: %q (the series field) must be a string.", n, spec.series));
      }
    }
  }
  return {std::move(spec), ""};
}

std::string tableSummary(const protocol::TableSpec& spec) {
  return base::Sprintf("table, %s by %s", counted(spec.rows ? spec.rows->size() : 0, "row"),
                       counted(spec.columns ? spec.columns->size() : 0, "column"));
}

// Works on unchecked specs as well: absent data counts as 0 points, and rows whose series value is
// missing or not a string add no series.
std::string chartSummary(const protocol::ChartSpec& spec) {
  std::size_t points = spec.data ? spec.data->size() : 0;
  std::string text = base::Sprintf("%s chart, %s", spec.kind, counted(points, "point"));
  if (!spec.series.empty() && spec.data) {
    std::set<std::string> values;
    for (const auto& row : *spec.data) {
      if (auto it = row.find(spec.series); it != row.end() && it->second.is_string()) {
        values.insert(it->second.get<std::string>());
      }
    }
    text += ", " + counted(values.size(), "series");
    // counted(2, "series") gives "2 seriess", so those seven letters are replaced by the right
    // six. For one series no s was added and nothing is found.
    if (auto at = text.find("seriess"); at != std::string::npos) text.replace(at, 7, "series");
  }
  return text;
}

// Goes through session, encoding, size, transport, status and answer in that order, and each
// failure returns its own message as an error. The spec isn't checked again here, so callers pass
// what the validators returned.
ToolResult ShowVisual(const std::string& socket, const std::string& session_id, const std::string& kind,
                      const json::Value& spec, const std::string& title, const std::string& summary) {
  if (session_id.empty()) return {"This session isn't connected to Pellora, so there's no app to show it in.", true};
  auto encoded = json::Marshal(spec);
  if (!encoded) return {"The " + kind + " couldn't be encoded: " + encoded.error().Message(), true};
  // The limit applies to the JSON text, since that is what is uploaded. The size is cast because
  // kSendLimit is signed; 41943040 bytes still pass, one more doesn't.
  if (static_cast<std::int64_t>(encoded->size()) > kSendLimit) {
    return {base::Sprintf("The %s is %s once encoded, over the %d MB limit.", kind,
                          humanBytes(static_cast<std::int64_t>(encoded->size())), kSendLimit >> 20),
            true};
  }
  auto answer = uploadToDaemon(socket, session_id, kind + ".json", *encoded, "application/json");
  // No answer at all is a transport error; a refusal is an answer, handled next with the daemon's
  // own text.
  if (!answer) return {"Couldn't reach the Pellora daemon to show the " + kind + ": " + answer.error().Message(), true};
  if (answer->code != 200) return {base::Sprintf("Pellora didn't take the %s: %s", kind, base::TrimSpace(answer->body)), true};
  auto sent = json::DecodeFirst<protocol::SentFile>(answer->body);
  // The note below points to the upload by name, so an answer without one is no use even with
  // status 200.
  if (!sent || sent->upload.empty()) return {"Pellora's answer about the " + kind + " couldn't be read.", true};
  std::string description = title.empty() ? summary : base::Sprintf("%q, %s", title, summary);
  protocol::VisualNote note{.upload = sent->upload, .kind = kind, .title = title, .summary = summary};
  // The first line is for reading; the second is a prefix followed by the note as JSON. By now the
  // upload has been accepted, so a note that can't be encoded becomes {} and the call still
  // reports success.
  return {base::Sprintf("Showed a %s (%s) in the user's Pellora app, in this session's conversation.\n%s%s", kind,
                        description, protocol::kVisualPrefix, json::Encode(note).value_or("{}")),
          false};
}

}  // namespace pellora::mcp
