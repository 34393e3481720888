// Credentials, service addresses, push settings and the decisions about the
// two agent tools with control channels of their own (Codex, Antigravity).
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/internal.h"

namespace pellora::config {
namespace {

// The APNs key and team identifiers used when neither config.json nor the
// environment names any. This build ships none, so push stays off until
// they are configured.
constexpr std::string_view kBuiltInAPNSKeyID = "";
constexpr std::string_view kBuiltInAPNSTeamID = "";

// `path` with "~/" expanded and made absolute; as written when the home
// directory is unknown, expanded only when the working directory is.
std::string ExpandedAbsolute(const std::string& path) {
  auto expanded = ExpandHome(path);
  if (!expanded) return path;
  auto absolute = base::Abs(*expanded);
  return absolute ? *absolute : *expanded;
}

// `path` with "~/" expanded, or as written when that fails.
std::string ExpandedOrAsWritten(const std::string& path) {
  auto expanded = ExpandHome(path);
  return expanded ? *expanded : path;
}

// Turns an unknown home directory into an empty string, which resolveCodex tests for and
// resolveAntigravity stores as the root.
std::string HomeOrEmpty() {
  auto home = base::HomeDir();
  return home ? *home : std::string();
}

}  // namespace

std::string readSecret(const std::string& path, std::string_view variable) {
  // Each failure on the file side, be it a path that cannot be expanded, an unreadable file or one
  // holding only blanks, falls through to the variable without a report. A file containing "abc"
  // and a newline yields "abc".
  if (!path.empty()) {
    if (auto expanded = ExpandHome(path)) {
      if (auto content = base::ReadFile(*expanded)) {
        if (std::string secret = base::TrimSpace(*content); !secret.empty()) return secret;
      }
    }
  }
  // Callers that want the file and nothing else, such as readLinkKey, pass an empty variable name.
  if (variable.empty()) return "";
  return base::TrimSpace(Getenv(variable));
}

std::pair<std::string, std::string> readLinkKey(const std::string& path) {
  auto info = base::Stat(path);
  std::string secret = info ? readSecret(path, "") : "";
  // A failed Stat leaves the secret empty, so this return also guarantees that info is valid where
  // it is dereferenced below.
  if (secret.empty()) {
    return {"", base::Sprintf("no link credential is set (put one in %s on the hub and on each satellite)", path)};
  }
  // Whoever reads the credential can link as a satellite, so only this
  // account may read it.
  if ((info->Perm() & 077) != 0) {
    // The mask covers all group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes. The message names the path and mode but not the credential.
    return {"", base::Sprintf("%s can be read by other accounts of this machine (mode %04o), so it is not used; "
                              "make it yours alone with: chmod 600 %s",
                              path, info->Perm(), path)};
  }
  // The length is taken after trimming, so a trailing newline does not count: 15 bytes are refused
  // and 16 accepted.
  if (secret.size() < kMinLinkKey) {
    return {"", base::Sprintf("the credential in %s is %d characters long, too short to be safe; put one of at "
                              "least %d random characters there, on the hub and on each satellite",
                              path, secret.size(), kMinLinkKey)};
  }
  return {secret, ""};
}

std::string secretIn(const std::string& configured, const std::string& default_file,
                     std::initializer_list<std::string_view> variables) {
  if (std::string secret = readSecret(configured, ""); !secret.empty()) return secret;
  if (std::string secret = readSecret(default_file, ""); !secret.empty()) return secret;
  // Variables are tried in the order given and a blank one counts as missing, so for Gemini
  // GOOGLE_API_KEY matters only when GEMINI_API_KEY holds nothing.
  for (std::string_view variable : variables) {
    if (std::string secret = base::TrimSpace(Getenv(variable)); !secret.empty()) return secret;
  }
  return "";
}

// Callers pass the PELLORA_ name first and the BRASK_ name second, so the older variable counts
// only while the newer one is empty.
std::string envEither(std::string_view first, std::string_view second) {
  std::string value = Getenv(first);
  return value.empty() ? Getenv(second) : value;
}

void Resolved::resolveAPNS() {
  // Unqualified names here are Resolved's own members, which hide those of Config. The values from
  // config.json are copied over and completed, while the Config ones stay as written.
  APNSKeyFile = Config::APNSKeyFile;
  if (APNSKeyFile.empty()) {
    if (auto home = base::HomeDir()) {
      // The default location is adopted only if the file exists, whereas a configured path is
      // expanded and kept without a check.
      if (std::string found = base::Join(*home, ".config", "pellora", "apns.p8"); base::Exists(found)) {
        APNSKeyFile = found;
      }
    }
  } else {
    APNSKeyFile = ExpandedOrAsWritten(APNSKeyFile);
  }

  APNSKeyID = Config::APNSKeyID;
  if (APNSKeyID.empty()) APNSKeyID = base::TrimSpace(envEither("PELLORA_APNS_KEY_ID", "BRASK_APNS_KEY_ID"));
  if (APNSKeyID.empty()) APNSKeyID = kBuiltInAPNSKeyID;
  APNSTeamID = Config::APNSTeamID;
  if (APNSTeamID.empty()) APNSTeamID = base::TrimSpace(envEither("PELLORA_APNS_TEAM_ID", "BRASK_APNS_TEAM_ID"));
  if (APNSTeamID.empty()) APNSTeamID = kBuiltInAPNSTeamID;

  APNSTopic = Config::APNSTopic.empty() ? std::string(kDefaultAPNSTopic) : Config::APNSTopic;
  APNSEnvironment =
      Config::APNSEnvironment.empty() ? std::string(kDefaultAPNSEnvironment) : Config::APNSEnvironment;
  // Topic and environment are not tested because both have defaults by now. The key file is not
  // opened here, so true says that push is configured, not that the key can be read.
  PushEnabled = !APNSKeyFile.empty() && !APNSKeyID.empty() && !APNSTeamID.empty();

  APNSBaseURL = base::TrimSpace(envEither("PELLORA_APNS_BASE_URL", "BRASK_APNS_BASE_URL"));
  APNSDevelopmentURL = base::TrimSpace(Getenv("PELLORA_APNS_DEVELOPMENT_URL"));
  APNSProductionURL = base::TrimSpace(Getenv("PELLORA_APNS_PRODUCTION_URL"));
}

void Resolved::resolveCloudflare() {
  // Unlike the APNs settings, these have no second member in Resolved, so the environment value is
  // written into the Config member itself.
  if (CloudflareAccountID.empty()) CloudflareAccountID = base::TrimSpace(Getenv("CLOUDFLARE_ACCOUNT_ID"));
  if (CloudflareEmail.empty()) CloudflareEmail = base::TrimSpace(Getenv("CLOUDFLARE_EMAIL"));
  CloudflareToken = readSecret(CloudflareAPITokenFile, "CLOUDFLARE_API_TOKEN");
  // A global key is only wanted when there is no token: its file is not
  // even read otherwise.
  if (CloudflareToken.empty()) CloudflareKey = readSecret(CloudflareAPIKeyFile, "CLOUDFLARE_API_KEY");
  if (ShapeModel.empty()) ShapeModel = kDefaultShapeModel;

  // A token is enough alone, but a global key works only together with an email. Both features
  // below share this condition and the account id, and each is on unless config.json says false.
  const bool usable = !CloudflareToken.empty() || (!CloudflareKey.empty() && !CloudflareEmail.empty());
  const bool account = !CloudflareAccountID.empty();
  ShapesEnabled = Shapes.value_or(true) && account && usable;
  SpeechFallbackEnabled = SpeechFallback.value_or(true) && account && usable;
}

std::string Resolved::ShapesUnavailableReason() const {
  if (ShapesEnabled) return "";
  // Comparing the optional with false is true only for an explicit false; an unset `shapes` means
  // on and goes on to the next test.
  if (Shapes == false) return "turned off in config";
  if (CloudflareAccountID.empty()) return "no Cloudflare account id (cloudflare_account_id or CLOUDFLARE_ACCOUNT_ID)";
  if (CloudflareToken.empty() && CloudflareKey.empty()) {
    return "no Cloudflare credential (cloudflare_api_token_file or CLOUDFLARE_API_TOKEN)";
  }
  // Only one cause is left here: an account id and a global key are present, but there is neither
  // a token nor an email.
  return "a Cloudflare global key needs an email too (cloudflare_email or CLOUDFLARE_EMAIL)";
}

void Resolved::resolveCodex() {
  std::string home = base::TrimSpace(Codex.Home);
  // `codex.home` wins over CODEX_HOME, and that over ~/.codex. If the home directory is unknown as
  // well, CodexHome stays empty and Load adds no sessions root for it.
  if (home.empty()) home = Getenv("CODEX_HOME");
  if (!home.empty()) {
    CodexHome = ExpandedAbsolute(home);
  } else if (std::string user_home = HomeOrEmpty(); !user_home.empty()) {
    CodexHome = base::Join(user_home, ".codex");
  }

  std::string command = "codex";
  if (std::string configured = base::TrimSpace(Codex.Path); !configured.empty()) {
    command = ExpandedOrAsWritten(configured);
  }
  // A configured path that cannot be found leaves CodexPath empty; there is no second try with
  // plain "codex".
  auto found = base::LookPath(command);
  CodexPath = found ? *found : std::string();

  // An explicit setting decides by itself, even without a codex command. Otherwise the server is
  // used only when the command exists and the state directory is a default one, so a daemon run
  // from another directory does not take over the shared server.
  if (Codex.AppServer.has_value()) {
    CodexAppServer = *Codex.AppServer;
    if (!CodexAppServer) {
      CodexAppServerWhy = "off in the config";
    } else if (CodexPath.empty()) {
      CodexAppServerWhy = "on in the config; there is no codex command, so Pellora follows a server it cannot start";
    } else {
      CodexAppServerWhy = "on in the config";
    }
  } else if (CodexPath.empty()) {
    CodexAppServer = false;
    CodexAppServerWhy = "off: there is no codex command on the PATH";
  } else if (DefaultHome(StateDir)) {
    CodexAppServer = true;
    CodexAppServerWhy = "on: codex is at " + CodexPath;
  } else {
    CodexAppServer = false;
    CodexAppServerWhy = "off: this daemon's home " + StateDir + " is not the default, and its config " +
                        "does not set codex.app_server, so it leaves the machine's Codex server alone";
  }
}

void Resolved::resolveAntigravity() {
  if (std::string root = base::TrimSpace(Antigravity.Root); !root.empty()) {
    AntigravityRoot = ExpandedAbsolute(root);
  } else {
    AntigravityRoot = HomeOrEmpty();
  }
  if (Antigravity.API.has_value()) {
    AntigravityAPI = *Antigravity.API;
    AntigravityAPIWhy = AntigravityAPI ? "on in the config" : "off in the config";
    return;
  }
  // Left unset, this is on whatever the state directory, in contrast to Codex. The test below
  // changes only the explanation, not the switch.
  AntigravityAPI = true;
  AntigravityAPIWhy = "on, scoped to " + AntigravityRoot;
  if (!DefaultHome(StateDir)) {
    AntigravityAPIWhy += ": this daemon's home is not the default, so it follows only agy processes under its own root";
  }
}

}  // namespace pellora::config
