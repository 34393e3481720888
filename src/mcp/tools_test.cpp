/*
 * Pins down the validators, summaries and uploads by the wording the agent receives, so a changed
 * message fails here. Data checks run on specs decoded from JSON or built by size, with no daemon
 * involved. Upload tests put real files in a directory and a stub daemon on a unix socket, then
 * compare the tool's result with the requests the stub recorded. The stub has to be listening
 * before the call it answers; cases without one show which checks come before the connection.
 */
#include "mcp/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/stub_server_testing.h"
#include "json/parse.h"
#include "json/record.h"
#include "mcp/mcp_testing.h"

namespace pellora::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

protocol::TableSpec Table(const std::string& json) { return json::Decode<protocol::TableSpec>(json).value(); }
protocol::ChartSpec Chart(const std::string& json) { return json::Decode<protocol::ChartSpec>(json).value(); }

// A table of `columns` columns and `rows` rows of numbers.
protocol::TableSpec Sized(std::size_t columns, std::size_t rows) {
  protocol::TableSpec t;
  t.columns = std::vector<std::string>(columns, "c");
  t.rows = std::vector<std::vector<json::Value>>(rows, std::vector<json::Value>(columns, json::Value(1)));
  return t;
}

// The limits are tried at the last allowed value and one above: 50 columns with 5000 rows pass, 51
// and 5001 don't. Sized(0, 1) holds one row without cells, and the missing columns are reported
// because they are checked before the rows.
TEST(ValidateTable, LimitsAndCells) {
  struct Case {
    protocol::TableSpec spec;
    std::string problem;
  } cases[] = {
      {Sized(50, 5000), ""},
      {Sized(51, 1), "show_table takes at most 50 columns; this has 51."},
      {Sized(1, 5001), "show_table takes at most 5000 rows; this has 5001."},
      {Sized(0, 1), "show_table needs at least one column."},
      {Sized(2, 0), "show_table needs at least one row."},
      {Table(R"({"columns":["a","b","c"],"rows":[[1,2,3],[1,2]]})"), "Row 2 has 2 cells but there are 3 columns."},
      {Table(R"({"columns":["owner","b"],"rows":[[{"x":1},2]]})"),
       "Row 1, column \"owner\": cells must be a string, number, boolean or null."},
      {Table(R"({"columns":["a","b","c","d"],"rows":[[null,true,0,""]]})"), ""},
      // Row by row: the short first row is reported before a later object.
      {Table(R"({"columns":["a","b"],"rows":[[1],[{},2]]})"), "Row 1 has 1 cells but there are 2 columns."},
  };
  for (auto& c : cases) EXPECT_EQ(ValidateTable(c.spec).second, c.problem);
  EXPECT_EQ(ValidateTable(Table(R"({"title":"  Timings ","columns":["a"],"rows":[[1]]})")).first.title, "Timings");
}

// The messages show the order of the checks: the line chart with an empty y and no data is told
// about the fields first. In the pie, the 0 of row 2 passes and the -2.5 of row 3 is refused,
// while a bar chart accepts the same -2.5.
TEST(ValidateChart, KindsFieldsAndRows) {
  struct Case {
    std::string json;
    std::string problem;
  } cases[] = {
      {R"({"kind":" Bar ","x":"a","y":"b","data":[{"a":"x","b":1}]})", ""},
      {R"({"kind":"scatter","x":"a","y":"b","data":[{"a":"x","b":1}]})",
       "Unknown chart kind \"scatter\"; use one of bar, line, area, point, pie."},
      {R"({"kind":"line","x":"a","y":"","data":[]})", "show_chart needs x and y: the names of the fields to plot."},
      {R"({"kind":"line","x":"a","y":"b","data":[]})", "show_chart needs at least one data row."},
      {R"({"kind":"pie","x":"a","y":"b","data":[{"a":"x","b":1},{"a":"y","b":0},{"a":"z","b":-2.5}]})",
       "Data row 3: a pie slice can't be negative (-2.5)."},
      {R"({"kind":"bar","x":"a","y":"b","data":[{"a":"z","b":-2.5}]})", ""},
      {R"({"kind":"bar","x":"a","y":"b","data":[{"a":"z","b":"12"}]})",
       "Data row 1: \"b\" (the y field) must be a number."},
      {R"({"kind":"bar","x":"a","y":"b","data":[{"b":1}]})", "Data row 1 has no \"a\" (the x field)."},
      {R"({"kind":"bar","x":"a","y":"b","data":[{"a":true,"b":1}]})",
       "Data row 1: \"a\" must be a string, number or ISO date."},
      {R"({"kind":"line","x":"a","y":"b","series":"s","data":[{"a":1,"b":1,"s":"p"},{"a":2,"b":1}]})",
       "Data row 2: \"s\" (the series field) must be a string."},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateChart(Chart(c.json)).second, c.problem) << c.json;
  EXPECT_EQ(ValidateChart(Chart(R"({"kind":" Bar ","x":"a","y":"b","data":[{"a":"x","b":1}]})")).first.kind, "bar");
  std::vector<std::map<std::string, json::Value>> many(5001, {{"a", json::Value(1)}, {"b", json::Value(1)}});
  protocol::ChartSpec big{.kind = "bar", .x = "a", .y = "b", .data = many};
  EXPECT_EQ(ValidateChart(big).second, "show_chart takes at most 5000 points; this has 5001.");
}

// Summaries don't need a valid spec: rows without x or y still count as points. Distinct strings
// in the series field are counted, so "a", "b" and the number 1 make 2 series.
TEST(Summaries, CountsAndSeries) {
  EXPECT_EQ(tableSummary(Table(R"({"columns":["a"],"rows":[[1]]})")), "table, 1 row by 1 column");
  EXPECT_EQ(tableSummary(Sized(3, 12)), "table, 12 rows by 3 columns");
  EXPECT_EQ(chartSummary(Chart(R"({"kind":"line","x":"a","y":"b","series":"s","data":[{"s":"a"}]})")),
            "line chart, 1 point, 1 series");
  EXPECT_EQ(chartSummary(Chart(R"({"kind":"line","x":"a","y":"b","series":"s","data":[{"s":"a"},{"s":"b"},{"s":1}]})")),
            "line chart, 3 points, 2 series");
  EXPECT_EQ(chartSummary(Chart(R"({"kind":"bar","x":"a","y":"b","data":[{},{}]})")), "bar chart, 2 points");
}

// Kilobytes are rounded to whole numbers, halves going to the even one: 1536 is 1.5 and 2560 is
// 2.5, and both print as 2 KB. The unit is picked before rounding, so 1048575 stays "1024 KB" and
// one byte more becomes "1.0 MB".
TEST(HumanBytes, Sizes) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {{1023, "1023 bytes"}, {1024, "1 KB"},       {1536, "2 KB"},          {2560, "2 KB"},
               {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {41943041, "40.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.text);
}

class UploadTest : public ::testing::Test, protected mcptest::SocketDir {
 protected:
  void Write(const std::string& name, std::size_t size) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // SendFile opens the file.
    std::ofstream(dir + "/" + name) << std::string(size, 'a');
  }
};

// Relative paths are joined to `dir` and tidied: "./empty.txt" is reported without its "./". A
// tilde isn't expanded, so "~/shot.png" is looked up in a folder named "~" under `dir`.
TEST_F(UploadTest, SendFileChecksTheFileBeforeAnyRequest) {
  std::filesystem::create_directories(dir + "/folder");
  Write("empty.txt", 0);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"folder", dir + "/folder is a folder; send_file sends one file. Zip it first if you want to send it."},
      {"./empty.txt", dir + "/empty.txt is empty."},
      {"~/shot.png", "Couldn't read " + dir + "/~/shot.png: "},
  };
  stub::StubServer daemon(socket, [](const stub::Seen&) { return stub::HttpAnswer("200 OK", "{}"); });
  for (const auto& c : cases) {
    auto r = SendFile(socket, "s1", dir, c.path, "");
    EXPECT_TRUE(r.isError);
    EXPECT_THAT(r.text, StartsWith(c.text));
  }
  // The file "x" doesn't exist either, so this answer shows that the session is checked before the
  // path.
  EXPECT_THAT(SendFile(socket, "", dir, "x", "").text, "This session isn't connected to Pellora, so there's no app to send to.");
  EXPECT_TRUE(daemon.Requests().empty());
}

TEST_F(UploadTest, SendFileAtTheLimitAndOverIt) {
  Write("big.bin", 41943041);
  // One byte over: 41943041 against 40 << 20 = 41943040. No stub runs yet, so the size is refused
  // before a connection is tried; the extra byte disappears in rounding and the text reads 40.0
  // MB.
  auto over = SendFile(socket, "s1", dir, "big.bin", "");
  EXPECT_EQ(over.text, dir + "/big.bin is 40.0 MB, over the 40 MB limit.");
  Write("exact.bin", 41943040);
  stub::StubServer daemon(socket, [](const stub::Seen& seen) {
    return stub::HttpAnswer("200 OK", R"({"upload":"1-1.bin","bytes":)" + std::to_string(seen.body.size()) +
                                          R"(,"media_type":"application/octet-stream"})");
  });
  auto r = SendFile(socket, "s 1", dir, "exact.bin", "  look  ");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text,
            "Sent exact.bin (application/octet-stream, 40.0 MB) to the user's Pellora app; it shows in this session's "
            "conversation.\npellora-sent-file: "
            R"({"upload":"1-1.bin","name":"exact.bin","bytes":41943040,"media_type":"application/octet-stream","caption":"look"})");
  auto seen = daemon.Requests();
  // Ends the test if the count is wrong, since seen[0] below would read past an empty list.
  ASSERT_EQ(seen.size(), 1u);
  // The name is the file's own, without its folder, and the space in "s 1" travels as a plus sign.
  EXPECT_EQ(seen[0].target, "/mcp/send-file?name=exact.bin&session_id=s+1");
  EXPECT_THAT(seen[0].head, HasSubstr("Content-Type: application/octet-stream"));
}

// A refusal passes on the daemon's own words without the trailing newline. A 200 whose upload name
// is empty counts as unreadable.
TEST_F(UploadTest, DaemonAnswersReachTheAgent) {
  Write("note.txt", 5);
  struct Case {
    std::string status, body;
    std::string sent, shown;
  } cases[] = {
      {"413 Request Entity Too Large", "the file is over the limit of 40 MB\n",
       "Pellora didn't take note.txt: the file is over the limit of 40 MB",
       "Pellora didn't take the table: the file is over the limit of 40 MB"},
      {"200 OK", R"({"upload":"","bytes":5})", "Pellora's answer about note.txt couldn't be read.",
       "Pellora's answer about the table couldn't be read."},
  };
  auto spec = json::ToValue(Table(R"({"columns":["a"],"rows":[[1]]})"));
  for (const auto& c : cases) {
    // The stub lives for one pass of the loop, which frees the socket path for the next one and
    // keeps the captured `c` valid while it answers.
    stub::StubServer daemon(socket, [&](const stub::Seen&) { return stub::HttpAnswer(c.status, c.body); });
    EXPECT_EQ(SendFile(socket, "s1", dir, "note.txt", "").text, c.sent);
    auto shown = ShowVisual(socket, "s1", "table", spec, "", "table, 1 row by 1 column");
    EXPECT_TRUE(shown.isError);
    EXPECT_EQ(shown.text, c.shown);
  }
  // No daemon at all.
  std::filesystem::remove(socket);
  EXPECT_THAT(SendFile(socket, "s1", dir, "note.txt", "").text,
              StartsWith("Couldn't reach the Pellora daemon to send note.txt: "));
  EXPECT_THAT(ShowVisual(socket, "s1", "chart", spec, "", "x").text,
              StartsWith("Couldn't reach the Pellora daemon to show the chart: "));
  // With the daemon gone, getting this text instead of the connection error shows that the empty
  // session is caught first.
  EXPECT_EQ(ShowVisual(socket, "", "table", spec, "", "x").text,
            "This session isn't connected to Pellora, so there's no app to show it in.");
}

TEST_F(UploadTest, ShowVisualUploadsTheSpecAndWritesItsNote) {
  // The 40 needn't match the 66 bytes of the body below: ShowVisual takes the upload name from the
  // answer and nothing else.
  stub::StubServer daemon(socket, [](const stub::Seen&) {
    return stub::HttpAnswer("200 OK", R"({"upload":"9-1.json","bytes":40,"media_type":"application/json"})");
  });
  auto [table, problem] = ValidateTable(Table(R"({"title":"Timings","columns":["a","b"],"rows":[[1,2],[3,4],[5,6]]})"));
  ASSERT_EQ(problem, "");
  auto r = ShowVisual(socket, "s1", "table", json::ToValue(table), table.title, tableSummary(table));
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text,
            "Showed a table (\"Timings\", table, 3 rows by 2 columns) in the user's Pellora app, in this session's "
            "conversation.\npellora-visual: "
            R"({"upload":"9-1.json","kind":"table","title":"Timings","summary":"table, 3 rows by 2 columns"})");
  auto seen = daemon.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/mcp/send-file?name=table.json&session_id=s1");
  // Compared as text, so the key order title, columns, rows and the lack of spaces are fixed too.
  EXPECT_EQ(seen[0].body, R"({"title":"Timings","columns":["a","b"],"rows":[[1,2],[3,4],[5,6]]})");
}

}  // namespace
}  // namespace pellora::mcp
