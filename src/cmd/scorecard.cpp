// `pellora scorecard [--week] [--say]`: how well the system served the user,
// from the scorecard log; --say has the persona say the weekly card.
#include <sstream>

#include "base/format.h"
#include "client/json.h"
#include "cmd/common.h"
#include "config/config.h"
#include "scorecard/scorecard.h"
#include "scorecard/summary.h"

namespace pellora::cmd {
namespace {

// Prints a scorecard for the last day or week, or has the daemon speak one. runScorecard reads the
// flags and then takes one of two paths: with --say it makes a single request to the daemon and
// prints the text that comes back, otherwise it summarises the log in this process and needs no
// daemon.
struct Said {
  std::string said;
};
void from_json(json::Reader& r, Said& v) { r.Read("said", v.said); }

base::Status sayScorecard(const std::string& socket_path) {
  constexpr auto kTimeout = std::chrono::seconds(10);
  auto c = client::Client::New(socket_path, kTimeout);
  // An error here means that no answer came; an answer other than 200 is reported below with its
  // body.
  auto answer = c.Exchange(base::Context::Background(), "POST", "/scorecard/say", "");
  if (!answer) return base::Fail(base::Errorf("is the daemon running? %w", answer.error()));
  if (answer->code != 200) return base::Fail(base::Sprintf("daemon returned %s: %s", answer->status, answer->body));
  Said said;
  (void)client::DecodeAnswer(answer->body, said);
  Print(said.said + "\n");
  return {};
}

}  // namespace

base::Status runScorecard(const Args& args) {
  bool say = false, week = false;
  for (const auto& a : args) {
    if (a == "-w" || a == "week" || a == "--week") {
      week = true;
      continue;
    }
    if (a == "--say") {
      say = true;
      continue;
    }
    return base::Fail("usage: pellora scorecard [--week] [--say]");
  }
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  // This path leaves before the log is read, so --week has no effect together with --say.
  if (say) return sayScorecard(cfg->SocketPath);
  // The zero time asks for events from the beginning, not just the chosen period, because the
  // baseline is computed from the same list.
  auto events = scorecard::Read(cfg->ScorecardPath, base::Time());
  if (!events) return base::Fail(events.error());
  if (events->empty()) {
    Print(base::Sprintf("Nothing recorded yet in %s. The daemon records as it runs.\n", cfg->ScorecardPath));
    return {};
  }
  const base::Time now = base::Time::Now();
  const base::Duration period = std::chrono::hours(week ? 7 * 24 : 24);
  auto card = scorecard::Summarize(*events, now.Add(-period), now);
  auto [baseline, hasBase] = scorecard::Baseline(*events, now);
  std::ostringstream out;
  scorecard::Render(out, card, baseline, hasBase, week ? "Scorecard, the last week" : "Scorecard, the last day");
  Print(out.str());
  return {};
}

}  // namespace pellora::cmd
