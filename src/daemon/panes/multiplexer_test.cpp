/*
 * Takes one configuration through the multiplexer decision step by step, changing a setting or the
 * environment each time. decideMux gathers the three results of a decision: the object, the logged
 * lines and the spoken reason. The steps share `cfg` and the sandbox, so their order matters and
 * each one builds on what the last left behind.
 */
#include "daemon/panes/multiplexer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "config/testenv.h"
#include "mux/mux.h"

namespace pellora::daemon {
namespace {

using config::testing::Sandbox;

struct MuxSetup {
  std::unique_ptr<mux::Zellij> mux;
  std::vector<std::string> lines;
  std::string reason;
};

MuxSetup decideMux(const config::Resolved& cfg) {
  MuxSetup out;
  out.mux = newMultiplexer(cfg, base::LogFunc([&](std::string_view l) { out.lines.emplace_back(l); }));
  out.reason = muxOffReason(cfg);
  return out;
}

TEST(PanesMultiplexer, Decisions) {
  Sandbox sandbox;
  // The steps that expect a multiplexer name no path of their own, so zellij has to be found by
  // name; this link supplies a fake one.
  std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/zellij", sandbox.bin() + "/zellij");
  config::Resolved cfg;
  cfg.StateDir = sandbox.state();

  // Stray blanks and capitals must not matter.
  cfg.NewSessions.Multiplexer = " Zellij ";
  auto on = decideMux(cfg);
  ASSERT_NE(on.mux, nullptr);
  EXPECT_EQ(on.mux->SessionName, "main");
  EXPECT_FALSE(on.mux->Confined);
  // A default home logs only the summary line; the confined case below logs two.
  ASSERT_EQ(on.lines.size(), 1u);
  EXPECT_TRUE(on.lines[0].starts_with("new sessions: zellij session \"main\", layout \"\", save command \"\", command \"claude "))
      << on.lines[0];

  cfg.NewSessions.Multiplexer = "tmux";
  auto tmux = decideMux(cfg);
  EXPECT_EQ(tmux.mux, nullptr);
  EXPECT_EQ(tmux.lines, (std::vector<std::string>{
                            "new sessions: multiplexer \"tmux\" is not supported, only zellij; starting sessions is off"}));
  // The spoken reason is the general one and leaves out "tmux", which only the log names.
  EXPECT_EQ(tmux.reason, "it is turned off in my config");

  cfg.NewSessions.Multiplexer = "off";
  EXPECT_EQ(decideMux(cfg).lines, (std::vector<std::string>{"new sessions: off in the config"}));
  // Blank again, which counts as zellij; left at "off", the later steps would stop at the first
  // gate.
  cfg.NewSessions.Multiplexer = "";

  // A home of its own: confined to the session it names.
  cfg.StateDir = sandbox.root() + "/elsewhere";
  // The config still names no session, so the variable alone has to open the gate.
  sandbox.Setenv("PELLORA_ZELLIJ_SESSION", "work");
  auto confined = decideMux(cfg);
  ASSERT_NE(confined.mux, nullptr);
  EXPECT_TRUE(confined.mux->Confined);
  EXPECT_EQ(confined.mux->SessionName, "work");
  ASSERT_EQ(confined.lines.size(), 2u);
  EXPECT_EQ(confined.lines[0], "new sessions: this daemon's home " + cfg.StateDir +
                                   " is not the default, so it acts only in zellij session \"work\"");

  // ... and naming none, with zellij missing: the log names the home, the
  // reason names zellij.
  sandbox.Setenv("PELLORA_ZELLIJ_SESSION", std::nullopt);
  // Two gates now fail at once, which shows that newMultiplexer and muxOffReason test them in
  // opposite order.
  cfg.NewSessions.ZellijPath = "/nonexistent/zellij";
  auto none = decideMux(cfg);
  EXPECT_EQ(none.mux, nullptr);
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_TRUE(none.lines[0].starts_with("new sessions: zellij is off for this daemon: its home ")) << none.lines[0];
  EXPECT_EQ(none.reason, "it needs zellij, which isn't installed on this computer");

  // A blank path looks up "zellij" and is kept as configured.
  cfg.StateDir = sandbox.state();
  // With the default home restored, the missing session name no longer matters and only the path
  // is under test.
  cfg.NewSessions.ZellijPath = "  ";
  auto blank = decideMux(cfg);
  ASSERT_NE(blank.mux, nullptr);
  EXPECT_EQ(blank.mux->Binary, "  ");
}

}  // namespace
}  // namespace pellora::daemon
