// Slash-command panels: after a panel command ran in a pane, its panel is
// read once it settles, scrolled through, closed with Escape, and posted to
// the session's feed and the panel feed with the command that opened it.
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "daemon/panes/history.h"
#include "daemon/panes/panelfeed.h"
#include "daemon/panes/screen.h"
#include "daemon/panes/slashcommand.h"
#include "harness/harness.h"
#include "mux/mux.h"

namespace pellora::daemon {

namespace {

constexpr auto kPanelSettleLimit = std::chrono::seconds(15);
constexpr std::string_view kPanelSettleLimitText = "15s";
constexpr auto kPanelSettled = std::chrono::milliseconds(700);
constexpr auto kPanelPromptBack = std::chrono::seconds(2);
constexpr auto kPanelPoll = std::chrono::milliseconds(150);
constexpr auto kPanelScrollWait = std::chrono::seconds(2);
constexpr int kPanelMaxScrolls = 30;
constexpr int kPanelDownsPerScroll = 10;

std::string panelElapsed(base::SteadyTime began) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - began));
}

// The rows of `next` after those it shares with `current` at the top, less
// the longest run that the collected rows already end with.
void mergeScrolled(std::vector<std::string>& collected, const std::vector<std::string>& current,
                   const std::vector<std::string>& next) {
  collected = stitch(std::move(collected), scrolled(withoutIndicators(current), withoutIndicators(next)));
}

}  // namespace

bool Daemon::isPanelCommand(const std::string& command, const registry::Session& s) {
  auto home = base::HomeDir();
  for (const auto& c : harnessOf(s).Commands(home ? *home : "", s.Cwd)) {
    if (c.name == command) return c.panel;
  }
  return false;
}

void Daemon::postPanel(const std::string& session_id, const std::string& requested_id, const std::string& user_text,
                       const std::string& command, base::Time entered_at, const std::string& body, bool is_error) {
  if (!panels) return;
  const std::string id = panels->nextID();
  std::vector<protocol::FeedEntry> entries;
  if (!user_text.empty()) {
    auto asked = protocol::NewFeedEntry(id, "user_text", user_text, "", false, entered_at);
    asked.key = id + ":command";
    asked.command = command;
    entries.push_back(std::move(asked));
  }
  auto output = protocol::NewFeedEntry(id, "command_output", body, command, is_error, base::Time::Now());
  output.key = id + ":output";
  entries.push_back(std::move(output));
  for (const auto& e : entries) {
    panels->add(session_id, e);
    if (!hub) continue;
    hub->sendFeed(session_id, e);
    if (!requested_id.empty() && requested_id != session_id) hub->sendFeed(requested_id, e);
  }
}

void Daemon::readPanel(const base::Context& ctx, const panelRequest& req) {
  const base::SteadyTime began = base::SteadyNow();
  const std::string& ms = req.muxSession;
  const std::string& pane = req.pane;
  const std::string& command = req.command;
  const std::string sid = req.session.SessionID;
  const std::string name = slashDisplayName(req.session);
  auto post = [&](const std::string& userText, const std::string& body, bool isError) {
    postPanel(sid, req.requestedID, userText, command, req.enteredAt, body, isError);
  };
  auto fail = [&](const std::string& sentence) {
    logf("slash command: %s panel in %s pane %s for %s: %s", command, ms, pane, slashShortID(sid), sentence);
    post(req.userText, sentence, true);
  };
  auto read = [&]() -> std::optional<claudeScreen> {
    auto dump = req.typist->StyledScreen(ctx, ms, pane);
    if (!dump) return std::nullopt;
    return parseClaudeScreen(*dump);
  };

  // Phase 1: wait for the panel to stop changing.
  const auto deadline = began + kPanelSettleLimit;
  std::optional<std::vector<std::string>> last;
  base::SteadyTime changed{};
  bool loading = false;
  bool prompting = false;  // a prompt row has shown since promptSince
  base::SteadyTime promptSince{};
  std::optional<std::vector<std::string>> settled;
  for (;;) {
    if (auto screen = read()) {
      auto [rows, shown] = screen->panel();
      auto [input, atPrompt] = screen->promptInput();
      const auto now = base::SteadyNow();
      if (atPrompt) {
        last.reset();
        if (!prompting) {
          prompting = true;
          promptSince = now;
        }
        if (now - promptSince >= kPanelPromptBack) {
          for (const auto& row : screen->lines) {
            if (isPanelBorder(row)) {
              return fail(base::Sprintf(
                  "%s left something on %s's screen that I don't recognise as a panel, so I pressed nothing. Check "
                  "the terminal.",
                  command, name));
            }
          }
          logf("slash command: %s showed no panel in %s pane %s (prompt %q), so nothing was pressed", command, ms, pane,
               shortened(input));
          return;
        }
      } else if (shown) {
        prompting = false;
        if (last && *last == rows) {
          if (!loading && now - changed >= kPanelSettled) {
            settled = std::move(rows);
            break;
          }
        } else {
          loading = panelLoading(rows);
          last = std::move(rows);
          changed = now;
        }
      } else {
        last.reset();
        prompting = false;
      }
    }
    if (base::SteadyNow() >= deadline || ctx.Done()) break;
    ctx.WaitFor(kPanelPoll);
  }
  if (!settled) {
    if (last && loading && base::SteadyNow() - changed >= kPanelSettled && !ctx.Done()) {
      logf("slash command: %s's panel still looked to be loading after %s; reading it as it is", command,
           kPanelSettleLimitText);
      settled = last;
    } else if (last) {
      return fail(base::Sprintf("%s's panel was still changing after %s, so I left it open in the terminal and pressed "
                                "nothing.",
                                command, kPanelSettleLimitText));
    } else {
      return fail(base::Sprintf("%s opened something on %s's screen that I don't recognise as a panel, so I left it "
                                "alone and pressed nothing. It may still be open in the terminal.",
                                command, name));
    }
  }

  // Phase 2: scroll through what is below, ten rows a time.
  std::vector<std::string> collected = withoutIndicators(*settled);
  std::vector<std::string> current = *settled;
  int scrolls = 0;
  while (moreBelow(current) && scrolls < kPanelMaxScrolls) {
    std::vector<std::string> downs(kPanelDownsPerScroll, "Down");
    if (auto pressed = mux->Keys(ctx, ms, pane, downs); !pressed) {
      logf("slash command: scrolling %s's panel in %s pane %s: %v", command, ms, pane, pressed.error());
      break;
    }
    std::vector<std::string> next = current;
    bool shown = true;
    const auto until = base::SteadyNow() + kPanelScrollWait;
    while (next == current && base::SteadyNow() < until && !ctx.Done()) {
      ctx.WaitFor(kPanelPoll);
      if (auto screen = read()) std::tie(next, shown) = screen->panel();
    }
    if (!shown) return fail(base::Sprintf("%s's panel closed by itself while I was reading it", command));
    ++scrolls;
    if (next == current) break;
    mergeScrolled(collected, current, next);
    current = std::move(next);
  }

  // Phase 3: close it and see the prompt come back empty.
  const std::string text = panelText(collected);
  auto screen = read();
  if (!screen) {
    // What was read is kept: the text first, then why the panel stays open.
    post(req.userText, text, false);
    const std::string sentence =
        base::Sprintf("I read %s's panel but then could not read %s's screen, so I left the panel open", command, name);
    logf("slash command: %s panel in %s pane %s for %s: %s", command, ms, pane, slashShortID(sid), sentence);
    post("", sentence, true);
    return;
  }
  if (screen->panel().second) {
    if (auto pressed = mux->Keys(ctx, ms, pane, {"Esc"}); !pressed) {
      logf("slash command: pressing Escape in %s pane %s: %v", ms, pane, pressed.error());
      post(req.userText, text, false);
      post("", base::Sprintf("Closing the panel failed, so it is still open in %s's terminal.", name), true);
      return;
    }
  } else {
    logf("slash command: %s's panel in %s pane %s closed before Escape, so it was not pressed", command, ms, pane);
  }
  screenRead back = waitScreen(ctx, *req.typist, ms, pane, [](const claudeScreen&, const std::string& input, bool at) {
    return at && input.empty();
  });
  post(req.userText, text, false);
  if (back.atPrompt && back.input.empty()) {
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    logf("slash command: read %s's panel in %s pane %s for %s (%d lines, %d scrolls) and closed it, after %s", command,
         ms, pane, slashShortID(sid), lines, scrolls, panelElapsed(began));
    return;
  }
  logf("slash command: after closing %s's panel, %s pane %s shows no empty prompt (prompt %v, %q)", command, ms, pane,
       back.atPrompt, shortened(back.input));
  post("", base::Sprintf("I closed the panel but %s's prompt did not come back empty, so check the terminal.", name),
       true);
}

}  // namespace pellora::daemon
