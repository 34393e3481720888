// `pellora relay enroll <invite> [--url URL] [--force] | status | forget`:
// the push relay credential of a daemon without an APNs key of its own.
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/common.h"
#include "config/config.h"
#include "push/relay.h"

namespace pellora::cmd {
namespace {

using namespace std::chrono_literals;

// Manages the push relay credential from the command line. runRelay loads the configuration and
// passes it to one of three subcommands, whose common ground is the file at RelayPath: enrolling
// writes it, the status query reads it and asks the relay about it, and forgetting deletes it. A
// running daemon is not told of a change, so the printed messages ask for a restart.
constexpr std::string_view kUsageRelay = "usage: pellora relay enroll <invite> [--url URL] | status | forget";

base::Status enroll(const config::Resolved& cfg, const Args& args) {
  std::string url(push::kDefaultRelayURL), invite;
  bool force = false, have_invite = false;
  const std::string urlHelp = base::Sprintf("the push relay's URL (default %q)", push::kDefaultRelayURL);
  std::size_t i = 1;
  // Options may stand before or after the invite: each round skips options, then takes one plain
  // word. For `enroll --force abc --url U`, i goes from 1 to 2, the invite is args[2], and the
  // next round reads --url and its value and ends at 5.
  while (i < args.size()) {
    // The options at the front of what remains.
    i = parseOptions("relay enroll", args,
                     {{"force", "replace an existing credential", &force}, {"url", urlHelp, nullptr, &url}}, i);
    if (i >= args.size()) break;
    if (!have_invite) {
      invite = args[i];
      have_invite = true;
    }
    ++i;
  }
  if (!have_invite) return base::Fail("usage: pellora relay enroll <invite> [--url URL]");
  // Only a complete credential blocks enrolling. One that is absent, unreadable or incomplete is
  // replaced without --force.
  if (auto old = push::LoadRelayCredential(cfg.RelayPath); old && old->Complete() && !force)
    return base::Fail(
        base::Sprintf("already enrolled with %s as %s; pass --force to replace it", old->url, old->credential_id));
  // Refuse a relay that would see the credential in the clear before the
  // invite is spent, and make sure the credential can be kept.
  std::string base = base::TrimRight(base::TrimSpace(url), "/");
  if (!base.empty())
    if (auto st = push::CheckRelayURL(base); !st) return st;
  if (auto st = push::CheckWritable(cfg.RelayPath); !st)
    return base::Fail(base::Errorf("saving %s: %w", cfg.RelayPath, st.error()));
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto cred = push::Enroll(ctx, url, invite);
  if (!cred) return base::Fail(cred.error());
  // The invite has been used by now, so a failed save loses the credential this command was just
  // given.
  if (auto st = push::SaveRelayCredential(cfg.RelayPath, *cred); !st)
    return base::Fail(base::Errorf("saving %s: %w", cfg.RelayPath, st.error()));
  std::string out = base::Sprintf("Enrolled with the push relay as %s. Saved to %s.\n", cred->credential_id, cfg.RelayPath);
  out += cfg.PushEnabled ? "This daemon has an APNs key of its own, so it keeps pushing directly; the relay is unused.\n"
                         : "Restart the daemon for it to push through the relay.\n";
  Print(out);
  return {};
}

base::Status status(const config::Resolved& cfg) {
  auto cred = push::LoadRelayCredential(cfg.RelayPath);
  // Unlike in enrolling, a credential that cannot be loaded is an error here; one that loads but
  // is incomplete counts as not enrolled.
  if (!cred) return base::Fail(cred.error());
  if (cfg.PushEnabled) Print(base::Sprintf("Pushing directly to APNs with %s.\n", cfg.APNSKeyFile));
  if (!cred->Complete()) {
    Print("Not enrolled with the push relay.\n");
    return {};
  }
  auto ctx = base::Context::Background().WithTimeout(20s);
  auto st = push::CheckRelay(ctx, *cred);
  if (!st) return base::Fail(base::Errorf("enrolled with %s as %s, but: %w", cred->url, cred->credential_id, st.error()));
  Print(base::Sprintf("Enrolled with %s as %s: %d device token(s) registered, %d push(es) sent.\n", cred->url,
                      st->credential_id, st->tokens, st->pushes));
  return {};
}

base::Status forget(const config::Resolved& cfg) {
  // A file that is already gone counts as success, so forgetting twice is fine.
  if (auto st = base::Remove(cfg.RelayPath); !st && !st.error().Is(base::ErrorKind::kNotFound)) return st;
  Print("Forgot the push relay credential. Restart the daemon for it to stop using the relay.\n");
  return {};
}

}  // namespace

base::Status runRelay(const Args& args) {
  if (args.empty()) return base::Fail(std::string(kUsageRelay));
  // The configuration is loaded before the subcommand is recognised, so a broken one is reported
  // ahead of a mistyped word.
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  if (args[0] == "enroll") return enroll(*cfg, args);
  if (args[0] == "status") return status(*cfg);
  if (args[0] == "forget") return forget(*cfg);
  return base::Fail(std::string(kUsageRelay));
}

}  // namespace pellora::cmd
