/*
 * Drives a Server over its descriptors, sending request lines and comparing the lines that come
 * back, mostly byte for byte. The tests set the callbacks before Start, because the server may not
 * see them change while it runs. Pings are answered on the reading loop in order and tool calls on
 * threads of their own, so a ping serves to show that the loop is still alive or that an earlier
 * message stayed silent. Closing the input and joining then shows how a session ends.
 */
#include "mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/signal.h"
#include "json/parse.h"
#include "mcp/mcp_testing.h"

namespace pellora::mcp {
namespace {

using ::testing::HasSubstr;
using mcptest::Piped;

// One request and the exact line answered (or "" for no answer).
TEST(ServerTest, AnswersByMethod) {
  // No callbacks are set in these cases, which is why the tool list is empty and send_file is
  // unknown.
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      // A null id is a notification.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", ""},
      // Ids come back byte for byte.
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      // A member name written with escapes is the same name.
      {R"({"jsonrpc":"2.0","\u0069d":8,"method":"ping"})", R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      // Responses of the client's are not answered.
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"no"}})", ""},
      {R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover","params":{}})",
       R"({"id":"server-discover-probe-1","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", R"({"id":3,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"send_file"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"Pellora has no tool called \"send_file\".","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"x"})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"The tool call could not be read.","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    Piped p;
    p.Start();
    p.Send(c.request);
    // A ping after it: its answer and the case's, if it has one, come
    // back (a tool call's in its own time, so in either order).
    p.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    // Sets, because a tool call's answer may come before or after the ping's.
    std::set<std::string> lines{p.Line()};
    // A message without an answer is handled before the ping on the same loop. If it were answered
    // after all, that line would come first and the comparison would fail.
    if (std::string(c.answer).empty()) {
      EXPECT_EQ(lines, (std::set<std::string>{R"({"id":"after","jsonrpc":"2.0","result":{}})"})) << c.request;
    } else {
      lines.insert(p.Line());
      EXPECT_EQ(lines, (std::set<std::string>{R"({"id":"after","jsonrpc":"2.0","result":{}})", c.answer})) << c.request;
    }
  }
}

// A version asked for comes back unchanged, even an older one; a missing or empty one gives the
// default.
TEST(ServerTest, InitializeEchoesTheAskedVersion) {
  struct Case {
    const char* params;
    const char* version;
  } cases[] = {
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"claude-code"}})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({})", "2025-06-18"},
      {R"({"protocolVersion":""})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    Piped p;
    p.Start();
    p.Send(std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)") + c.params + "}");
    // Parsed instead of compared as text, since the long instructions are checked only for one
    // phrase.
    auto answer = json::Parse(p.Line());
    ASSERT_TRUE(answer) << c.params;
    const auto& result = (*answer)["result"];
    EXPECT_EQ(result["protocolVersion"], c.version);
    EXPECT_EQ(result["serverInfo"]["name"], "pellora");
    EXPECT_TRUE(result["capabilities"]["experimental"].contains("claude/channel/permission"));
    EXPECT_THAT(result["instructions"].get<std::string>(), HasSubstr("image_path"));
  }
}

TEST(ServerTest, PerCallClientsSeeTheToolsAndMustNameTheirSession) {
  Piped p;
  base::Signal called;
  // Only the callbacks that take a thread are set, so both the client's name and each call's
  // threadId matter here.
  p.server->SendFileFor = [](const std::string& thread, const std::string& path, const std::string&) {
    return ToolResult{"sent " + path + " for " + thread, false};
  };
  p.server->ShowVisualFor = [](const std::string&, const std::string&, const json::Value&, const std::string&,
                               const std::string&) { return ToolResult{"shown", false}; };
  p.Start();
  // Before initialize names the client, nothing is offered.
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(p.Line(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":"codex-mcp-client"}}})");
  // The answer to initialize is read and dropped, so that the next line read belongs to the next
  // request.
  p.Line();
  p.Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  auto list = json::Parse(p.Line());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
  // The order is part of the check: send_file comes first, then the visual tools.
  EXPECT_EQ(names, (std::vector<std::string>{"send_file", "show_table", "show_chart"}));

  // Without _meta the call reaches the wrapper in runTool, which refuses it before SendFileFor is
  // called.
  p.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"a.png"}}})");
  EXPECT_THAT(p.Line(), HasSubstr("Pellora cannot tell which session this call came from, so there is nowhere to "
                                  "show it.\",\"type\":\"text\"}],\"isError\":true"));
  // The callback's text repeats the path and the thread, which shows that both arrived.
  p.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"a.png"},"_meta":{"threadId":"t9"}}})");
  EXPECT_THAT(p.Line(), HasSubstr(R"("text":"sent a.png for t9","type":"text"}],"isError":false)"));
}

// Each case stops at a different check: missing arguments, a wrong type, an empty path, an unknown
// tool, a spec that cannot be decoded and one that fails validation.
TEST(ServerTest, ToolArgumentsThatCannotBeUsed) {
  struct Case {
    const char* params;
    const char* text;
  } cases[] = {
      {R"({"name":"send_file"})", "send_file's arguments could not be read."},
      {R"({"name":"send_file","arguments":{"path":3}})", "send_file's arguments could not be read."},
      {R"({"name":"send_file","arguments":{"path":""}})", "send_file needs a path."},
      {R"({"name":"show_graph","arguments":{}})", R"(Pellora has no tool called \"show_graph\".)"},
      {R"({"name":"show_table","arguments":{"columns":"a"}})",
       "show_table's arguments could not be read: json: cannot unmarshal string into Go struct field "
       "TableSpec.columns of type []string"},
      {R"({"name":"show_table","arguments":{"columns":["a"],"rows":[]}})", "show_table needs at least one row."},
  };
  for (const auto& c : cases) {
    Piped p;
    // Both callbacks are set so that the tools exist; otherwise each case would end at "no tool
    // called". Their answers are successes, so a case that slipped through would show.
    p.server->SendFile = [](const std::string&, const std::string&) { return ToolResult{"sent", false}; };
    p.server->ShowVisual = [](const std::string&, const json::Value&, const std::string&, const std::string&) {
      return ToolResult{"shown", false};
    };
    p.Start();
    p.Send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + c.params + "}");
    // Compared with the raw line, so the quotes in an expected text are written escaped, as JSON
    // carries them.
    EXPECT_THAT(p.Line(), HasSubstr(std::string("\"text\":\"") + c.text + "\",\"type\":\"text\"}],\"isError\":true"))
        << c.params;
  }
}

TEST(ServerTest, SlowCallsAnswerInTheirOwnTimeAndTheEndWaitsForThem) {
  Piped p;
  base::Signal release;
  p.server->SendFile = [&](const std::string& path, const std::string&) {
    // Holds one call thread until the test lets go, so the order of the answers does not depend on
    // timing.
    if (path == "slow") release.Wait();
    return ToolResult{"sent " + path, false};
  };
  p.Start();
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"slow"}}})");
  p.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"fast"}}})");
  // The second call is answered while the first still blocks, so it did not wait behind it.
  EXPECT_THAT(p.Line(), HasSubstr(R"({"id":2,)"));
  // The ping shows that the reading loop is free as well, not only the second call thread.
  p.Send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(p.Line(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // The input ends while the slow call runs: its answer still comes, and
  // only then does the session end.
  p.Close();
  // An empty string means that no line came within the 200 ms. The log is checked next because
  // Serve writes its closing entry only after waiting for the calls.
  EXPECT_EQ(p.Line(std::chrono::milliseconds(200)), "");
  EXPECT_FALSE(p.LoggedLine("stdin closed, session over"));
  release.Close();
  EXPECT_THAT(p.Line(), HasSubstr(R"({"id":1,)"));
  // Joined before the log is checked, since the closing entry is written after the last answer.
  p.Join();
  EXPECT_TRUE(p.LoggedLine("stdin closed, session over"));
}

// Calls one after another run on the thread of the call before; a call that
// comes while every call thread is busy gets one of its own and does not
// wait.
TEST(ServerTest, CallThreadsAreReusedAndNoCallWaitsForAnother) {
  Piped p;
  base::Signal release;
  std::mutex mu;
  std::vector<int> runs;  // for each call, the calls its thread has run, itself included
  p.server->SendFile = [&](const std::string& path, const std::string&) {
    // One counter per thread: a reused thread counts on to 2 and 3, while a new one starts again
    // at 1. That tells the threads apart without comparing their ids.
    thread_local int here = 0;
    {
      // Two call threads may add to the list at once, and the test reads it as well.
      std::lock_guard lock(mu);
      runs.push_back(++here);
    }
    if (path == "slow") release.Wait();
    return ToolResult{"sent " + path, false};
  };
  p.Start();
  auto call = [&](int id, const std::string& path) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"send_file","arguments":{"path":")" + path + "\"}}}\n";
  };
  // The thread of an answered call waits for work again a moment after the
  // answer is written: each next call is sent once it does.
  auto idle = [&] {
    // Polls for at most 2000 times 5 ms, about ten seconds, so a thread that never goes idle fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && p.server->IdleCallThreads() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p.server->IdleCallThreads();
  };
  for (int id = 1; id <= 3; ++id) {
    p.Write(call(id, "fast"));
    EXPECT_THAT(p.Line(), HasSubstr(R"({"id":)" + std::to_string(id) + ","));
    // Exactly one idle thread after each of the three calls: a second would mean that a thread had
    // been started without need.
    ASSERT_EQ(idle(), 1u);
  }
  // Both in one read: the second comes before the idle thread has taken the first.
  p.Write(call(4, "slow") + call(5, "fast"));
  // Call 4 holds its thread, so call 5 can only be answered from another one.
  EXPECT_THAT(p.Line(), HasSubstr(R"({"id":5,)"));
  release.Close();
  EXPECT_THAT(p.Line(), HasSubstr(R"({"id":4,)"));
  p.Close();
  p.Join();
  std::lock_guard lock(mu);
  // The first three calls run on one thread and count 1, 2, 3. The last two are that thread's
  // fourth call and a new thread's first, in either order.
  EXPECT_THAT(runs, ::testing::ElementsAre(1, 2, 3, ::testing::AnyOf(1, 4), ::testing::AnyOf(1, 4)));
  // 4 + 1 makes 5. The check above alone would also accept 1 and 1, or 4 and 4.
  EXPECT_EQ(runs[3] + runs[4], 5) << "the last two calls ran on the first thread and on a new one";
}

// Many lines in one read, and a line whose end comes in a later read, are
// each answered once, in order.
TEST(ServerTest, LinesAreCutWhereverTheReadsEnd) {
  Piped p;
  p.Start();
  auto ping = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; };
  std::string lines;
  for (int id = 1; id <= 300; ++id) lines += ping(id) + "\n";
  // The first 20 characters end within the name "id", before its closing quote, so neither part
  // can be parsed alone.
  lines += ping(301).substr(0, 20);
  // Some 12.8 KB, which fits in one 64 KiB chunk, so the reader has to cut many lines out of one
  // buffer.
  p.Write(lines);
  for (int id = 1; id <= 300; ++id) ASSERT_EQ(p.Line(), R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
  // The half line must wait in the buffer, neither answered nor dropped.
  EXPECT_EQ(p.Line(std::chrono::milliseconds(200)), "");
  p.Write(ping(301).substr(20) + "\n" + ping(302));
  p.Close();
  EXPECT_EQ(p.Line(), R"({"id":301,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(p.Line(), R"({"id":302,"jsonrpc":"2.0","result":{}})");
  p.Join();
}

// Requests nested as deep as the parser takes, in every place a request
// holds a value: each is answered or logged, and the session goes on.
TEST(ServerTest, DeeplyNestedRequestsAreServed) {
  // 9000 levels around a single 1: the objects take 5 bytes to open each level and 1 to close it,
  // 54001 bytes in all, the arrays 18001.
  auto deep = [](char open, char close) {
    std::string nest;
    for (int i = 0; i < 9000; ++i) nest += open == '{' ? std::string(R"({"a":)") : std::string(1, open);
    return nest + "1" + std::string(9000, close);
  };
  const std::string objects = deep('{', '}'), arrays = deep('[', ']');
  // The nests sit where the server logs a value, looks for a string, decodes a spec, reads _meta
  // or leaves the params unread, because each of these treats the value differently.
  const std::string requests[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":)" + objects + "}}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_file","arguments":{"path":"/p","caption":)" +
          objects + "}}}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"show_table","arguments":{"title":"t","columns":)" +
          arrays + "}}}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"show_chart","arguments":)" + objects + "}}",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_file","_meta":)" + objects + "}}",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + arrays + "}",
      R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":{"request_id":"r","tool_name":)" +
          objects + "}}",
  };
  for (const auto& request : requests) {
    Piped p;
    p.server->SendFile = [](const std::string& path, const std::string&) { return ToolResult{"sent " + path, false}; };
    p.server->ShowVisual = [](const std::string&, const json::Value&, const std::string&, const std::string&) {
      return ToolResult{"shown", false};
    };
    p.Start();
    p.Send(request);
    p.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    p.Close();
    bool after = false;
    // Reads past the request's own answer, which may come first or not at all, until the ping's
    // turns up. An empty line means nothing more came and ends the loop.
    for (std::string line; !after && !(line = p.Line()).empty();) after = line.starts_with(R"({"id":"after")");
    EXPECT_TRUE(after) << request.substr(0, 120);
    p.Join();
  }
}

TEST(ServerTest, PushesWaitForTheHandshake) {
  Piped p;
  p.Start();
  // Both pushes fail before the handshake and write nothing: the first line read below is the
  // later push.
  EXPECT_FALSE(p.server->Channel("hi", json::Value::object()));
  EXPECT_FALSE(p.server->Permission("abcde", "allow"));
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The notification gets no answer, so Ready is the way to know that the server has handled it.
  ASSERT_TRUE(p.server->Ready(base::Context::Background().WithTimeout(mcptest::kPatience)));
  json::Value meta = json::Value::object();
  // Added out of byte order on purpose of the comparison below, which expects image_path, reply_id
  // and then the added source.
  meta["reply_id"] = "r1";
  meta["image_path"] = "/u/1.png";
  ASSERT_TRUE(p.server->Channel("look\n[Attached image: /u/1.png]", meta));
  EXPECT_EQ(p.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"look\n[Attached image: /u/1.png]","meta":{"image_path":"/u/1.png","reply_id":"r1","source":"pellora"}}})");
  ASSERT_TRUE(p.server->Permission("abcde", "deny"));
  EXPECT_EQ(p.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission","params":{"behavior":"deny","request_id":"abcde"}})");
}

TEST(ServerTest, PermissionRequestsReachTheOwnerUnlessUnreadable) {
  Piped p;
  std::mutex mu;
  std::vector<PermissionPrompt> got;
  base::Signal one;
  p.server->OnPermission = [&](const PermissionPrompt& prompt) {
    std::lock_guard lock(mu);
    got.push_back(prompt);
    // Closed after the prompt is stored, so once the test wakes the list holds it.
    one.Close();
  };
  p.Start();
  // Two requests that must not reach the owner, one without an id and one whose id is a number,
  // come before the good one. The loop handles them in order, so both have been dealt with when
  // the good one arrives.
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":{"tool_name":"Bash"}})");
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":{"request_id":7}})");
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/claude/channel/permission_request","params":{"request_id":"abcde","tool_name":"Bash","description":"list","input_preview":"{\"command\":\"ls\"}"}})");
  ASSERT_TRUE(one.WaitFor(mcptest::kPatience));
  p.Close();
  p.Join();
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_id, "abcde");
  // The preview arrives decoded, with its inner quotes no longer escaped.
  EXPECT_EQ(got[0].input_preview, R"({"command":"ls"})");
  EXPECT_TRUE(p.LoggedLine("undecodable permission request: <nil>"));
  EXPECT_TRUE(p.LoggedLine("undecodable permission request: json: cannot unmarshal number"));
  EXPECT_TRUE(p.LoggedLine("permission request abcde for Bash received"));
}

TEST(ServerTest, UndecodableLinesAreSkippedAndOverlongOnesEndTheSession) {
  Piped p;
  p.Start();
  p.Send("{not json");
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The ping after the broken line is answered, so one bad line does not end the session.
  EXPECT_EQ(p.Line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(p.LoggedLine("undecodable request: "));
  std::string huge = R"({"jsonrpc":"2.0","id":2,"method":"ping","pad":")" + std::string(kMaxLine, 'x') + "\"}";
  // Sent from a thread of its own: the server stops reading at the limit, so a write this long can
  // block on a full pipe.
  std::thread writer([&] { p.Send(huge); });
  // Returns although the test has not closed the input, because the overlong line ends the reading
  // loop.
  p.Join();
  // Closing the reading end releases a writer that is still blocked, so the join after it can
  // finish.
  p.CloseServerInput();
  writer.join();
  EXPECT_TRUE(p.LoggedLine("stdin closed, session over"));
}

}  // namespace
}  // namespace pellora::mcp
