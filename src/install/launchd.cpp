// The login agent as a launchd agent in the user's GUI domain: its property
// list, loading it with `launchctl`, and taking over the agents of the two
// labels earlier versions used.
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "install/service.h"

namespace pellora::install {
namespace {

using namespace std::chrono_literals;

// Writes the daemon's property list and swaps it in for agents already loaded. launchdInstall and
// launchdMigrate both build the text and hand it to installService, which stops the old agents,
// writes the file, loads it and only then deletes the legacy files. launchdMigrate takes the
// program from a legacy list through plistProgram, while launchdUninstall stops and removes
// everything without waiting. All of them reach launchd through runLaunchctl, and each wait for a
// service to stop is bounded by serviceStopWait.
std::string agentsDir(std::string_view home) { return base::Join(home, "Library", "LaunchAgents"); }
std::string plistPathOf(std::string_view home, std::string_view label) {
  return base::Join(agentsDir(home), std::string(label) + ".plist");
}
// The user's GUI domain, where the agents live.
std::string domainTarget() { return "gui/" + std::to_string(::getuid()); }
std::string serviceAddress(std::string_view target, std::string_view label) {
  return std::string(target) + "/" + std::string(label);
}

// Judged by the exit of `launchctl print` alone, so any failure of the command counts as not
// loaded.
bool serviceLoaded(std::string_view target, std::string_view label) {
  return !runLaunchctl({"print", serviceAddress(target, label)}).error;
}

// True once the service is no longer loaded; false when it still is after
// serviceStopWait.
bool waitServiceGone(std::string_view target, std::string_view label) {
  // A steady clock keeps changes of the system time out of the wait. The service is checked before
  // the deadline, so even a zero wait looks once.
  auto deadline = std::chrono::steady_clock::now() + serviceStopWait;
  for (;;) {
    if (!serviceLoaded(target, label)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The result is dropped because the command also fails when the service was not loaded, the usual
// case on a first install. A caller that must know uses waitServiceGone.
void bootout(std::string_view target, std::string_view label) {
  (void)runLaunchctl({"bootout", serviceAddress(target, label)});
}

// The characters XML 1.0 allows: tab, line feed and carriage return are the only controls below
// 0x20, and surrogates, U+FFFE and U+FFFF are out.
bool inXMLCharRange(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// XML character data decoded: the five named entities and character
// references; false for any other "&".
bool xmlUnescape(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    std::size_t semi = in.find(';', i);
    if (semi == std::string_view::npos) return false;
    std::string_view name = in.substr(i + 1, semi - i - 1);
    // Leaves `i` on the semicolon; the loop's own step moves past it.
    i = semi;
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#') && name.size() > 1) {
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // Eight digits at most keep `r` within 32 bits, as eight hex digits fill them exactly.
      if (digits.empty() || digits.size() > 8) return false;
      char32_t r = 0;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        // "#39" gives 3, then 3 * 10 + 9 = 39, an apostrophe; "#x9" gives 9, a tab.
        r = r * (hex ? 16 : 10) + static_cast<char32_t>(d);
      }
      if (!inXMLCharRange(r)) return false;
      base::EncodeRune(out, r);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

CommandRunner runLaunchctl = commandRunner("launchctl");
// The limit holds for each service by itself: two legacy agents and our own can take about 30
// seconds together.
std::chrono::milliseconds serviceStopWait = 10s;

// Under a label other than the default the list is empty, so installing and uninstalling leave the
// legacy agents alone. The order counts in launchdMigrate, where a later label wins.
std::vector<std::string> legacyLabels() {
  if (serviceLabel() != kDefaultServiceLabel) return {};
  return {"com.tavibrenek.brask", "com.tavibrenek.pellora.daemon"};
}

std::string servicePlistPath(std::string_view home) { return plistPathOf(home, serviceLabel()); }

// Tab, line feed and carriage return become references so that an XML parser hands them back
// unchanged. Characters XML cannot hold turn into U+FFFD; a genuine U+FFFD in the input is copied
// as it is.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, size] = base::DecodeRune(s.substr(i));
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // An invalid byte decodes as U+FFFD of width 1.
        if (!inXMLCharRange(r) || (r == base::kRuneError && size == 1)) base::EncodeRune(out, base::kRuneError);
        else out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// The program must stay the first string of ProgramArguments, because plistProgram reads a list by
// that position.
base::Result<std::string> servicePlist(std::string_view program, std::string_view log, std::string_view home,
                                       const std::vector<std::string>& extraDirs) {
  auto str = [](int tabs, std::string_view value) {
    return std::string(static_cast<std::size_t>(tabs), '\t') + "<string>" + xmlEscape(value) + "</string>\n";
  };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n";
  out += str(1, serviceLabel());
  out += "\t<key>ProgramArguments</key>\n\t<array>\n";
  out += str(2, program);
  // With KeepAlive, launchd starts the daemon again whenever it exits, at most once in 10 seconds.
  // Ending the process is therefore not enough to stop it; it takes a bootout.
  out += "\t\t<string>daemon</string>\n\t</array>\n"
         "\t<key>RunAtLoad</key>\n\t<true/>\n"
         "\t<key>KeepAlive</key>\n\t<true/>\n"
         "\t<key>ThrottleInterval</key>\n\t<integer>10</integer>\n"
         "\t<key>EnvironmentVariables</key>\n\t<dict>\n\t\t<key>PATH</key>\n";
  // launchd does not run the user's shell profile, so the agent gets its PATH from here.
  out += str(2, servicePath(home, extraDirs));
  out += "\t\t<key>HOME</key>\n";
  out += str(2, home);
  // Copied from the installer's own environment, as the agent would not inherit it; left out when
  // unset or empty.
  if (const char* v = std::getenv("PELLORA_HOME"); v != nullptr && *v != '\0') {
    out += "\t\t<key>PELLORA_HOME</key>\n";
    out += str(2, v);
  }
  out += "\t</dict>\n\t<key>StandardOutPath</key>\n";
  out += str(1, log);
  out += "\t<key>StandardErrorPath</key>\n";
  out += str(1, log);
  out += "</dict>\n</plist>\n";
  return out;
}

base::Result<std::string> ServicePlist(std::string_view program, std::string_view log, std::string_view home) {
  return servicePlist(program, log, home, {});
}

// Scans the tags once and returns the first string of the array that follows the key
// ProgramArguments. A missing file, broken markup or an absent program all give "".
std::string plistProgram(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "";
  std::string_view s = *data;
  enum { kNothing, kKey, kProgram } reading = kNothing;
  // `text` collects in pieces, since a comment or CDATA section may split one value.
  std::string text, lastKey;
  bool inArguments = false;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      std::size_t lt = std::min(s.find('<', i), s.size());
      std::string chunk;
      // Decoded even outside a key or string, so a bad reference anywhere before the program gives
      // "".
      if (!xmlUnescape(s.substr(i, lt - i), chunk)) return "";
      if (reading != kNothing) text += chunk;
      i = lt;
      continue;
    }
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      std::size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) return "";
      if (reading != kNothing) text += s.substr(i + 9, end - i - 9);
      i = end + 3;
      continue;
    }
    // The declaration, comments and the DOCTYPE carry nothing of ours.
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      std::string_view close = rest.starts_with("<?") ? "?>" : rest.starts_with("<!--") ? "-->" : ">";
      // The search starts behind the opening mark, so the dashes of "<!--" cannot serve as part of
      // the closing "-->".
      std::size_t end = s.find(close, i + (close == "-->" ? 4 : 2));
      if (end == std::string_view::npos) return "";
      i = end + close.size();
      continue;
    }
    std::size_t gt = s.find('>', i);
    if (gt == std::string_view::npos) return "";
    std::string_view tag = s.substr(i + 1, gt - i - 1);
    i = gt + 1;
    bool closing = tag.starts_with('/');
    bool empty = !closing && tag.ends_with('/');
    if (closing) tag.remove_prefix(1);
    if (empty) tag.remove_suffix(1);
    // Cuts attributes off: plist version="1.0" becomes plist. Without a blank the whole tag is the
    // name.
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n"));
    if (name.empty()) return "";
    if (closing) {
      if (name == "key" && reading == kKey) {
        lastKey = text;
        reading = kNothing;
      } else if (name == "string" && reading == kProgram) {
        return base::TrimSpace(text);
      }
    } else if (name == "key") {
      text.clear();
      if (empty) lastKey.clear();
      else reading = kKey;
    } else if (name == "array") {
      // lastKey still holds the key just before this array, which is what ties the two together.
      inArguments = lastKey == "ProgramArguments";
    } else if (name == "string" && inArguments) {
      if (empty) return "";
      text.clear();
      reading = kProgram;
    }
  }
  return "";
}

// Returns the legacy labels it replaced. Their plists stay on disk until the new agent is loaded,
// because putBack needs the files to load them again.
base::Result<std::vector<std::string>> installService(std::string_view home, std::string_view target,
                                                      std::string_view plist) {
  const std::string label = serviceLabel();
  // `replaced` takes each legacy agent found loaded or on disk; `restorable` takes those this run
  // stopped that also have a plist to load from.
  std::vector<std::string> replaced, restorable;
  // Loads again the legacy agents this run stopped.
  auto putBack = [&] {
    for (const auto& l : restorable) (void)runLaunchctl({"bootstrap", std::string(target), plistPathOf(home, l)});
  };
  for (const auto& legacy : legacyLabels()) {
    bool onDisk = base::Exists(plistPathOf(home, legacy));
    if (serviceLoaded(target, legacy)) {
      bootout(target, legacy);
      // An agent that will not stop is not yet in `restorable`, so putBack starts just the ones
      // stopped before it.
      if (!waitServiceGone(target, legacy)) {
        putBack();
        return base::Fail(base::Sprintf(
            "the old agent %s is still running after launchctl bootout; not starting %s beside it", legacy, label));
      }
      if (onDisk) restorable.push_back(legacy);
      replaced.push_back(legacy);
    } else if (onDisk) {
      replaced.push_back(legacy);
    }
  }
  const std::string path = plistPathOf(home, label);
  base::Status written = base::MkdirAll(agentsDir(home), 0755);
  if (written) written = config::WriteFileAtomic(path, plist, 0644);
  if (!written) {
    putBack();
    return base::Fail(written.error());
  }
  // launchd refuses to bootstrap a label that is still loaded, so a reinstall must first remove
  // the running copy.
  bootout(target, label);
  if (!waitServiceGone(target, label)) {
    // The legacy agents stopped above would otherwise stay stopped with
    // nothing in their place.
    putBack();
    return base::Fail(
        base::Sprintf("%s is still running after launchctl bootout; not starting a second copy", label));
  }
  auto loaded = runLaunchctl({"bootstrap", std::string(target), path});
  if (loaded.error) {
    // With the legacy agents back, our plist must go, or the next login would start both. With
    // none to restore, the written file stays.
    if (!restorable.empty()) {
      (void)base::Remove(path);
      putBack();
    }
    return base::Fail(
        base::Sprintf("launchctl bootstrap: %v: %s", *loaded.error, base::TrimSpace(loaded.output)));
  }
  // Safe to delete only now: before the bootstrap succeeded these files were the way back.
  for (const auto& l : replaced) (void)base::Remove(plistPathOf(home, l));
  return replaced;
}

base::Result<installedAgent> launchdInstall(std::string_view home, std::string_view program, std::string_view log,
                                            const std::vector<std::string>& extraDirs) {
  auto plist = servicePlist(program, log, home, extraDirs);
  if (!plist) return base::Fail(plist.error());
  auto replaced = installService(home, domainTarget(), *plist);
  if (!replaced) return base::Fail(replaced.error());
  return installedAgent{servicePlistPath(home), std::move(*replaced)};
}

base::Result<std::vector<std::string>> launchdMigrate(const Options& options) {
  if (serviceLabel() != kDefaultServiceLabel) return std::vector<std::string>{};
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  std::string program;
  // Each non-empty program overwrites the one before, so the last legacy label with a readable
  // list decides.
  for (const auto& legacy : legacyLabels())
    if (std::string p = plistProgram(plistPathOf(*home, legacy)); !p.empty()) program = p;
  // No program found means nothing to migrate, and launchd is not touched.
  if (program.empty()) return std::vector<std::string>{};
  // The recorded program is kept while it exists. Otherwise the executable from the options takes
  // its place, and failing that the running one.
  if (!base::Exists(program)) {
    program = options.executable;
    if (program.empty()) {
      auto running = runningExecutable();
      if (!running) return base::Fail(running.error());
      program = *running;
    }
  }
  std::string log = base::Join(serviceStateDir(*home, false), "launchd.log");
  auto plist = ServicePlist(program, log, *home);
  if (!plist) return base::Fail(plist.error());
  return installService(*home, domainTarget(), *plist);
}

base::Status launchdUninstall(std::string_view home, const Options& options) {
  const std::string target = domainTarget();
  for (const auto& legacy : legacyLabels()) {
    // Stopped before its file is removed, and with the result ignored, so uninstalling also works
    // when nothing is loaded.
    bootout(target, legacy);
    (void)base::Remove(plistPathOf(home, legacy));
  }
  bootout(target, serviceLabel());
  std::string path = servicePlistPath(home);
  // A plist already gone counts as removed, and the message below is still printed; any other
  // failure is returned instead.
  if (auto st = base::Remove(path); !st && !st.error().Is(base::ErrorKind::kNotFound)) return st;
  printLine(options, base::Sprintf("Removed %s.\n", path));
  return {};
}

}  // namespace pellora::install
