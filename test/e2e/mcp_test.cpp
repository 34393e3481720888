// `pellora mcp` end to end: a scripted MCP client of ours speaks to the real
// server over its standard input and output, as Claude Code does, with a
// real daemon in a temporary home: the handshake, each tool, and the
// channel road of a reply and of a permission prompt from the app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "e2e/e2e.h"
#include "e2e/mcpclient.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "net/websocket.h"

namespace pellora::e2e {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The next frame of the app whose text holds `text`.
std::string FrameWith(net::WebSocket& ws, const std::string& text) {
  // The deadline is checked only before each Read, so it limits how long unrelated frames are
  // skipped, not how long a single Read may wait.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.Read(Ctx());
    if (!m) break;
    // Frames that don't match are dropped, not kept as MCPClient::Next keeps lines, so calls must
    // look for frames in the order the daemon sends them.
    if (m->data.find(text) != std::string::npos) return m->data;
  }
  // Reached when time runs out and when a Read fails. The failure doesn't stop the test: the
  // caller goes on with an empty string.
  ADD_FAILURE() << "the app never got a frame with " << text;
  return "";
}

// How often `text` is in the file at `path`, once it is there `n` times;
// fails the test after kPatience.
bool SeenTimes(const std::string& path, const std::string& text, int n) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    // The file is read whole on each pass and counted from the start, because another process is
    // still appending to it.
    std::string all = ReadAll(path);
    int count = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too: "aa"
    // is found twice in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    // At least `n` is enough. A text that turns up more often passes as well, so this can't prove
    // an exact count.
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "never " << n << " times: " << text << "\n" << ReadAll(path);
  return false;
}

class MCPRoleTest : public DaemonTest {};

// One session taken in order from handshake to shutdown. Later checks lean on earlier steps: the
// last attach, for instance, looks at what became of the first reply and of the verdict.
TEST_F(MCPRoleTest, AScriptedClientTakesTheToolsRepliesAndVerdicts) {
  // Port 0 lets the system choose a free port, and StartWith returns the address to dial. Pairing
  // is off so that the app's WebSocket below can send a reply and a verdict without a credential.
  std::string addr = StartWith(R"({"listen_addr": "127.0.0.1:0", "pairing": "off"})");
  std::string project = home.Home() + "/web";
  std::filesystem::create_directories(project);
  // Five bytes with no newline; the size and the stored content checked below depend on it.
  std::ofstream(project + "/note.txt") << "hello";
  // The server runs with the project as its working directory, which is why send_file can name
  // note.txt by a relative path.
  MCPClient mcp(home, project);

  // The handshake in the order Claude Code 2.1.348 speaks it.
  mcp.Send(R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{}})");
  // Comparing the whole answer as text also rules out extra members such as an error. The id here
  // is a string and must come back as one, since Answer compares JSON values.
  EXPECT_EQ(json::Marshal(mcp.Answer("server-discover-probe-1")).value(),
            R"({"id":"server-discover-probe-1","jsonrpc":"2.0","result":{}})");
  mcp.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
           R"("capabilities":{"roots":{},"elicitation":{}},"clientInfo":{"name":"claude-code","version":"2.1.348"}}})");
  json::Value init = mcp.Answer(0)["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-11-25");
  EXPECT_TRUE(init["capabilities"]["experimental"].contains("claude/channel"));
  mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  mcp.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  std::vector<std::string> tools;
  json::Value listed = mcp.Answer(1);
  for (const auto& t : listed["result"]["tools"]) tools.push_back(t["name"]);
  // Comparing vectors fixes the order of the tools as well as their names.
  EXPECT_EQ(tools, (std::vector<std::string>{"send_file", "show_table", "show_chart"}));
  // The attach is seen only in the daemon's log, which another process writes, so it is waited
  // for. The short id is the first eight characters of kMCPSession.
  d.WaitForLog("session 5e55a7e1 attached an MCP server (pid ");
  d.WaitForLog("session 5e55a7e1 attached a server in process ");

  // Each tool.
  json::Value sent = mcp.Call(2, "send_file", R"({"path":"note.txt","caption":" hi "})");
  EXPECT_EQ(sent["isError"], false);
  std::string text = sent["content"][0]["text"];
  EXPECT_THAT(text, StartsWith("Sent note.txt (text/plain, 5 bytes) to the user's Pellora app; it shows in this "
                               "session's conversation.\npellora-sent-file: {\"upload\":\""));
  // The caption was sent as " hi " and comes back trimmed.
  EXPECT_THAT(text, HasSubstr(R"("name":"note.txt","bytes":5,"media_type":"text/plain","caption":"hi"})"));
  // The 10 is the length of the searched text "upload":" with its quotes, so the string now starts
  // at the value. The next line cuts it at the closing quote: ab12","name"... becomes ab12.
  std::string upload = text.substr(text.find(R"("upload":")") + 10);
  upload = upload.substr(0, upload.find('"'));
  // The upload value is also the file's name under uploads, so the bytes can be compared directly.
  EXPECT_EQ(ReadAll(home.State() + "/uploads/" + upload), "hello");

  json::Value table = mcp.Call(3, "show_table", R"({"title":"Timings","columns":["test","ms"],"rows":[["a",1],["b",2]]})");
  EXPECT_EQ(table["isError"], false);
  EXPECT_THAT(table["content"][0]["text"].get<std::string>(),
              StartsWith("Showed a table (\"Timings\", table, 2 rows by 2 columns) in the user's Pellora app, in this "
                         "session's conversation.\npellora-visual: {\"upload\":\""));
  // Builds columns c0 to c50, which is 51 and so one past the limit of 50. The comma goes before
  // each column but the first.
  std::string wide = R"({"columns":[)";
  for (int i = 0; i < 51; ++i) wide += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
  wide += R"(],"rows":[[1]]})";
  json::Value tooWide = mcp.Call(4, "show_table", wide);
  // A refused call still answers with a result, marked isError, and not with a JSON-RPC error;
  // Call reads only the "result" member.
  EXPECT_EQ(tooWide["isError"], true);
  EXPECT_EQ(tooWide["content"][0]["text"], "show_table takes at most 50 columns; this has 51.");
  json::Value chart = mcp.Call(5, "show_chart", R"({"kind":"Line","x":"day","y":"n","data":[{"day":"mon","n":1},{"day":"tue","n":3}]})");
  EXPECT_EQ(chart["isError"], false);
  // The kind was given as "Line" and is reported in lower case.
  EXPECT_THAT(chart["content"][0]["text"].get<std::string>(), StartsWith("Showed a chart (line chart, 2 points) in"));

  // The app's reply with a picture comes out as a channel notification.
  auto ws = net::DialWebSocket(Ctx(), "ws://" + addr + "/ws?presence=attending");
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Read(Ctx()));  // hello
  // Only the eight-byte signature is that of a PNG and the rest is plain text, so what is tested
  // is that the bytes arrive unchanged, not that a picture decodes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string reply = R"({"type":"reply","reply_id":"r-e2e-1","session_id":")" + std::string(kMCPSession) +
                      R"(","text":"what about this?","images":[")" + base::Base64Encode(png) + R"("]})";
  ASSERT_TRUE((*ws)->Write(Ctx(), reply, net::MessageKind::kText, std::chrono::seconds(10)));
  json::Value pushed = mcp.Notification("notifications/claude/channel");
  const json::Value& meta = pushed["params"]["meta"];
  // The agent is handed the daemon's own id of the reply, not the app's.
  std::string firstID = meta["reply_id"];
  // The app's own r-e2e-1 can't match this pattern, which needs a hex digit right after the r.
  EXPECT_THAT(firstID, testing::MatchesRegex("r[0-9a-f]+-[0-9]+"));
  EXPECT_EQ(meta["source"], "pellora");
  std::string image = meta["image_path"];
  EXPECT_THAT(image, StartsWith(home.State() + "/uploads/"));
  EXPECT_EQ(ReadAll(image), png);
  // The agent gets the picture as a path in the text, on a line after the user's words, and the
  // same path in the metadata.
  EXPECT_EQ(pushed["params"]["content"], "what about this?\n[Attached image: " + image + "]");
  // The app is told of the outcome under its own reply id. The returned frame isn't needed, as
  // FrameWith fails the test by itself when none comes.
  FrameWith(**ws, R"("reply_id":"r-e2e-1","state":"accepted")");

  // Claude Code's permission request becomes the app's waiting prompt, and
  // the app's verdict goes back to Claude Code.
  mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":)"
           R"({"request_id":"abcde","tool_name":"Bash","description":"List the files","input_preview":"{\"command\":\"ls -la\"}"}})");
  std::string shown = FrameWith(**ws, R"("request_id":"abcde")");
  EXPECT_THAT(shown, HasSubstr(R"("type":"session")"));
  EXPECT_THAT(shown, HasSubstr(R"("kind":"permission")"));
  // The verdict names both the session and the request; the request id must be the one from the
  // prompt.
  std::string verdict = R"({"type":"permission_verdict","session_id":")" + std::string(kMCPSession) +
                        R"(","request_id":"abcde","behavior":"allow"})";
  ASSERT_TRUE((*ws)->Write(Ctx(), verdict, net::MessageKind::kText, std::chrono::seconds(10)));
  EXPECT_THAT(FrameWith(**ws, R"("type":"permission_status")"), HasSubstr(R"("ok":true)"));
  json::Value answered = mcp.Notification("notifications/claude/channel/permission");
  // The whole of the params is compared, so nothing but the behavior and the request id may go
  // back.
  EXPECT_EQ(json::Marshal(answered["params"]).value(), R"({"behavior":"allow","request_id":"abcde"})");
  d.WaitForLog("permission: verdict allow on abcde for session 5e55a7e1 handed to server 5e55a7e1");

  // Both deliveries were acknowledged: a later reply comes out only once
  // the relay has acknowledged what it pushed before, and an attach of the
  // session then takes over nothing but that last reply.
  std::string mcpLog = home.State() + "/mcp.log";
  std::string later = R"({"type":"reply","reply_id":"r-e2e-2","session_id":")" + std::string(kMCPSession) +
                      R"(","text":"and one more"})";
  ASSERT_TRUE((*ws)->Write(Ctx(), later, net::MessageKind::kText, std::chrono::seconds(10)));
  std::string laterID = mcp.Notification("notifications/claude/channel")["params"]["meta"]["reply_id"];
  EXPECT_THAT(laterID, testing::MatchesRegex("r[0-9a-f]+-[0-9]+"));
  // Each reply gets a fresh id from the daemon, which lets the log checks below tell the first
  // from the second.
  EXPECT_NE(laterID, firstID);
  // The test attaches to the session itself, in the place of a relay. Had a delivery stayed
  // unacknowledged, the daemon would log it here as requeued.
  auto again = Post(d, "/mcp/attach", R"({"type":"attach","session_id":")" + std::string(kMCPSession) + R"(","cwd":""})");
  EXPECT_EQ(again.status_code, 200);
  // The space after the id keeps a longer one from matching: "r1-1 " is not found in "r1-10 ".
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("requeued reply " + firstID + " ")));
  EXPECT_THAT(ReadAll(home.Log()), testing::Not(HasSubstr("requeued reply permission-abcde ")));
  EXPECT_THAT(ReadAll(mcpLog), testing::Not(HasSubstr("acknowledging")));
  EXPECT_THAT(ReadAll(mcpLog), testing::Not(HasSubstr("pushing into the session failed")));

  // End closes the server's standard input and waits for it to exit, so its log is finished when
  // it is read below.
  EXPECT_EQ(mcp.End(), 0);
  d.WaitForLog("session 5e55a7e1 detached");
  EXPECT_THAT(ReadAll(mcpLog), HasSubstr("stdin closed, session over"));
}

// Here the daemon goes away while the relay process stays up, and the relay has to find the new
// daemon without help from its client.
TEST_F(MCPRoleTest, TheRelayOutlivesADaemonRestart) {
  StartWith(R"({"listen_addr": ""})");
  std::string project = home.Home() + "/api";
  std::filesystem::create_directories(project);
  MCPClient mcp(home, project);
  mcp.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  mcp.Answer(0);
  mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  d.WaitForLog("session 5e55a7e1 attached an MCP server");
  // Stopping comes only after the attach was logged; otherwise the relay might never have been
  // attached and the test would not be about attaching again.
  EXPECT_EQ(d.Stop().code, 0);
  std::string mcpLog = home.State() + "/mcp.log";
  EXPECT_TRUE(SeenTimes(mcpLog, "poll failed (", 1));
  EXPECT_THAT(ReadAll(mcpLog), HasSubstr("reattaching in 1s"));
  Daemon second(home);
  second.Start();
  // Both daemons share one home and so one log, where the first attach is still recorded. Waiting
  // for a single occurrence would succeed at once, so two are needed.
  EXPECT_TRUE(SeenTimes(home.Log(), "session 5e55a7e1 attached an MCP server", 2));
  EXPECT_TRUE(SeenTimes(mcpLog, "attached to the daemon", 2));
  // The client ends before the second daemon is stopped, so that daemon is still there to log the
  // detach.
  EXPECT_EQ(mcp.End(), 0);
  second.WaitForLog("session 5e55a7e1 detached");
  EXPECT_EQ(second.Stop().code, 0);
}

}  // namespace
}  // namespace pellora::e2e
