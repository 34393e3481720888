// The command line's own logic: the status report, the duration wording,
// the devices list, the pairing address and the QR drawing.
#include <gtest/gtest.h>

#include "cmd/common.h"
#include "cmd/pair.h"
#include "cmd/setup.h"
#include "cmd/status.h"
#include "cmd/voice.h"
#include "protocol/pairing.h"
#include "protocol/session.h"

namespace pellora::cmd {

// Declared outside the unnamed namespace on purpose of linkage: inside it, this would name a
// different function, local to this file, and the calls below would not link.
std::string renderDevices(const protocol::DevicesResult& d, const base::Time& now);

namespace {

using namespace std::chrono_literals;

TEST(Status, FirstLine) {
  // A line over the limit loses its end and gets "…", which takes the place of one: 100 letters
  // become 67 and the mark.
  EXPECT_EQ(firstLine(std::string(100, 'a'), 68), std::string(67, 'a') + "…");
  EXPECT_EQ(firstLine(std::string(68, 'a'), 68), std::string(68, 'a'));
  EXPECT_EQ(firstLine("  \nsecond", 68), "");
  EXPECT_EQ(firstLine("  one  \ntwo", 68), "one");
  // A cut never splits a character: "é" is two bytes.
  std::string s = std::string(66, 'a') + "éé";
  // The limit counts bytes: this line has 66 + 4 = 70. A cut at 67 would fall inside the first
  // "é", so it moves back to 66.
  EXPECT_EQ(firstLine(s, 68), std::string(66, 'a') + "…");
  // 66 + 2 = 68 bytes, exactly the limit, so nothing is cut.
  EXPECT_EQ(firstLine(std::string(66, 'a') + "é", 68), std::string(66, 'a') + "é");
  EXPECT_EQ(firstLine(std::string(67, 'a') + "é", 68), std::string(67, 'a') + "…");
}

TEST(Status, HumanDuration) {
  EXPECT_EQ(humanDuration(0s), "0s");
  EXPECT_EQ(humanDuration(-1s), "0s");
  EXPECT_EQ(humanDuration(59s), "59s");
  EXPECT_EQ(humanDuration(60s), "1m");
  EXPECT_EQ(humanDuration(3599s), "59m");
  EXPECT_EQ(humanDuration(3600s), "1h00m");
  // 93,900 seconds: 26 whole hours, then 300 seconds left, written as two digits of minutes. Hours
  // do not roll over into days.
  EXPECT_EQ(humanDuration(26h + 5min), "26h05m");
}

TEST(Status, Render) {
  protocol::StatusResponse st;
  st.engine = "local";
  EXPECT_EQ(render(st), "engine local\n\nNo live sessions.\n");
  st.queue_size = 2;
  st.backlog_count = 3;
  st.speech = protocol::SpeechStatus{"failing", "the server is down", base::Time()};
  EXPECT_EQ(render(st),
            "engine local, 2 waiting, 3 in backlog\nSPEECH IS FAILING: the server is down. Briefings wait in the "
            "backlog until it works.\n\nNo live sessions.\n");
  // Any notice about speech must vanish with this state, and the zero counts drop their parts of
  // the first line.
  st.speech->state = "ok";
  st.queue_size = st.backlog_count = 0;
  protocol::SessionView v;
  // Twelve letters, one more than the indent of the lines under it: the name must come out whole,
  // with a blank after it.
  v.identity.name = "Bartholomew1";
  v.project = "p";
  // Gives "0s ago" as long as render runs within a second of this line.
  v.last_seen = base::Time::Now();
  v.activity.tool = "Bash";
  v.activity.last_test = "ctest";
  v.activity.last_test_failed = true;
  v.activity.files_changed = {"a", "b"};
  v.waiting = protocol::Waiting{};
  v.waiting->kind = "permission";
  v.reply_stalled = true;
  st.sessions = std::vector<protocol::SessionView>{v};
  EXPECT_EQ(render(st),
            "engine local\n\nBartholomew1 p                0s ago\n"
            "           voice: default\n"
            "           Bash\n"
            "           [waiting on you: permission]\n"
            "           2 file(s) changed this turn\n"
            "           tests FAILED: ctest\n"
            "           can't receive replies (Pellora link stalled: /mcp to reconnect, or restart it)\n\n");
}

TEST(Devices, List) {
  auto now = base::Time::Now();
  protocol::DevicesResult d;
  EXPECT_EQ(renderDevices(d, now),
            "Pairing is off in the config: any device that can reach the daemon can act.\n\nNo paired devices. "
            "`pellora pair` pairs one.\n");
  d.required = true;
  protocol::PairedDevice dev;
  dev.id = "dev_abc123";
  dev.name = "Phone";
  dev.platform = "ios";
  dev.paired_at = now;
  // 125 seconds are two whole minutes and five seconds, shown as "2m".
  dev.last_seen = now.Add(-125s);
  dev.connected = 2;
  d.devices = {dev};
  d.unpaired = 1;
  std::string out = renderDevices(d, now);
  // The pairing time's text depends on the clock, so the checks cover what stands before and after
  // it.
  EXPECT_TRUE(out.starts_with("dev_abc123 Phone (iPhone)\n           paired ")) << out;
  EXPECT_NE(out.find(" by code, last seen 2m ago, connected now\n\n1 unpaired connection(s) now"), std::string::npos)
      << out;
}

TEST(Pair, HostOf) {
  // Port 8791 is left out of the result while another port stays. The scheme and path go, and an
  // IPv6 address keeps its brackets.
  EXPECT_EQ(hostOf("ws://100.64.1.2:8791/ws"), "100.64.1.2");
  EXPECT_EQ(hostOf("ws://100.64.1.2:9000/ws"), "100.64.1.2:9000");
  EXPECT_EQ(hostOf("wss://host/ws"), "host");
  EXPECT_EQ(hostOf("ws://[fd7a::1]:8791/ws"), "[fd7a::1]");
}

TEST(Pair, QRDrawing) {
  auto m = qrModules("hello");
  ASSERT_TRUE(m) << m.error().Message();
  std::size_t n = m->size();
  auto text = qrText("hello");
  ASSERT_TRUE(text);
  std::size_t lines = 0, pos = 0;
  while ((pos = text->find('\n', pos)) != std::string::npos) ++lines, ++pos;
  // This is n + 4 rows at two to a text line, rounded up: 21 modules make 25 rows and 13 lines.
  EXPECT_EQ(lines, (n + 5) / 2);
  EXPECT_TRUE(text->starts_with("  \x1b[30;107m"));
  // The first line is margin over the finder patterns' top row.
  std::string first = text->substr(0, text->find('\n'));
  EXPECT_TRUE(first.ends_with("\x1b[0m"));
  // Two blanks and the nine bytes of the colour sequence come first, so the drawing starts at byte
  // 11.
  EXPECT_EQ(first.substr(11, 2), "  ");
  // Too long for any symbol: an error, nothing drawn.
  EXPECT_FALSE(qrText(std::string(5000, 'x')));
}

TEST(Voice, ExtensionOf) {
  // Parameters after ";" do not count. An empty or unmatched type falls back to ".wav", and so
  // does "audio/MPEG", as letter case matters.
  EXPECT_EQ(extensionOf("audio/mpeg"), ".mp3");
  EXPECT_EQ(extensionOf("audio/ogg; codecs=opus"), ".ogg");
  EXPECT_EQ(extensionOf("audio/wav"), ".wav");
  EXPECT_EQ(extensionOf(""), ".wav");
  EXPECT_EQ(extensionOf("audio/MPEG"), ".wav");
}

TEST(Setup, ProfileLineQuotesTheFolder) {
  EXPECT_EQ(profileLine("/opt/pellora/bin"), "export PATH='/opt/pellora/bin':\"$PATH\"");
  // Single quotes keep $HOME, the backticks and the double quotes literal. A single quote cannot
  // stand inside them, so each one closes the string, adds \' and opens it again. $PATH stays
  // outside, for the shell to expand.
  EXPECT_EQ(profileLine("/x/it's $HOME `id` \"q\""), "export PATH='/x/it'\\''s $HOME `id` \"q\"':\"$PATH\"");
}

TEST(Setup, Confirm) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Five lines for the first five questions, then end of input. Blanks and case around "Y" do not
  // matter, "yep" counts as yes, and "x" is a no even where the default is yes.
  std::string input = " Y \nyep\nn\n\nx\n";
  // These few bytes fit in the pipe's buffer, so the write finishes with no reader yet.
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  LineReader in(p[0]);
  setupRun run{in, false, {}, {}};
  EXPECT_TRUE(run.confirm("a?", false));
  EXPECT_TRUE(run.confirm("b?", false));
  EXPECT_FALSE(run.confirm("c?", true));
  EXPECT_TRUE(run.confirm("d?", true));   // an empty line takes the default
  EXPECT_FALSE(run.confirm("e?", true));
  EXPECT_TRUE(run.confirm("f?", true));   // end of input: the default
  EXPECT_FALSE(run.confirm("g?", false));
  run.yes = true;
  EXPECT_TRUE(run.confirm("h?", true));
  ::close(p[0]);
}

}  // namespace
}  // namespace pellora::cmd
