// The answer style from the app: reading it, replacing it, going back to
// the built-in default and switching it per project. Every change is
// confirmed to all apps and noted in the persona's feed. Changes are made
// one at a time (`styleEdits`), since each is a read, an edit and a rewrite
// of config.json and of the style file.
#include <sys/stat.h>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/record.h"
#include "protocol/scene.h"
#include "style/style.h"

namespace pellora::daemon {

namespace {

// Turns a style message from an app into an edit and an answer. handleStyleMessage picks setStyle,
// resetStyle or setStyleProject, and their result steers the reply: an error goes back to the
// sender alone, an empty note means nothing changed, and any other note goes to styleChanged,
// which tells everyone. Frames come from styleEvent, which reads the settings afresh through
// currentStyle, so an app is shown the state after the edit and not the text it sent.
constexpr std::size_t kStyleMaxBytes = 65536;
constexpr std::string_view kStyleFileName = "answer-style.md";

// The daemon reads its settings through a const reference; the style
// edits are the settings' own thread-safe edit operations.
config::Resolved& editable(const config::Resolved& cfg) { return const_cast<config::Resolved&>(cfg); }

}  // namespace

// Reads the config file on each call, so edits made by hand since the start are seen. Without a
// config path, or when the read fails, the style loaded at start is used, so callers always get
// one.
config::AnswerStyle Daemon::currentStyle() {
  if (cfg.ConfigPath.empty()) return cfg.LoadedAnswerStyle();
  auto read = config::ReadAnswerStyle(cfg.ConfigPath);
  if (!read) {
    logf("style: %v; using the style loaded at start", read.error());
    return cfg.LoadedAnswerStyle();
  }
  return *read;
}

protocol::Style Daemon::styleEvent() {
  config::AnswerStyle settings = currentStyle();
  protocol::Style frame;
  frame.text = style::Text(settings);
  frame.default_ = std::string(style::kDefault);
  // Both sides are trimmed, so a file that differs from the default only by a final newline does
  // not count as customised.
  frame.customised = base::TrimSpace(frame.text) != base::TrimSpace(frame.default_);
  frame.source = style::Source(settings);
  frame.enabled = settings.Enabled.value_or(true);
  frame.projects = settings.Projects;
  return frame;
}

// Returns the path twice: as it is stored in the config, and with the home directory expanded for
// writing. With no path set, a config at /a/b/config.json gives /a/b/answer-style.md.
base::Result<std::pair<std::string, std::string>> Daemon::styleFile(const config::AnswerStyle& settings) {
  std::string stored = settings.Path.empty() ? base::Join(base::Dir(cfg.ConfigPath), kStyleFileName) : settings.Path;
  auto write = config::ExpandHome(stored);
  if (!write) return base::Fail(write.error());
  return std::pair{stored, *write};
}

base::Result<std::string> Daemon::setStyle(const std::string& text) {
  // The limit counts bytes, not characters: 65536 bytes pass and 65537 are refused.
  if (text.size() > kStyleMaxBytes) {
    return base::Fail(base::Sprintf("the style is %d bytes; the limit is %d", text.size(), kStyleMaxBytes));
  }
  if (!base::ValidUTF8(text)) return base::Fail("the style is not valid text");
  if (base::TrimSpace(text).empty()) {
    return base::Fail("an empty style would tell sessions nothing; use the default instead");
  }
  // Saving the default text drops the custom path instead of writing a copy, so `customised` and
  // the source agree with a plain reset.
  if (base::TrimSpace(text) == base::TrimSpace(style::kDefault)) return resetStyle();
  config::AnswerStyle settings = currentStyle();
  auto file = styleFile(settings);
  if (!file) return base::Fail(file.error());
  const auto& [stored, path] = *file;
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) return base::Fail(st.error());
  // The file is written before the config points to it, so a failed write leaves the config as it
  // was. If the config edit then fails, the new file stays on disk without being referred to by
  // that edit.
  if (auto st = config::WriteFileAtomic(path, text, 0600); !st) return base::Fail(st.error());
  if (stored != settings.Path) {
    if (auto st = editable(cfg).SetAnswerStylePath(stored); !st) return base::Fail(st.error());
  }
  return base::Sprintf("Answer style edited from the app, %d characters, saved to %s", base::RuneCount(text), stored);
}

base::Result<std::string> Daemon::resetStyle() {
  config::AnswerStyle settings = currentStyle();
  // No path means the default is already in use; the empty note tells the handler to answer the
  // sender only.
  if (settings.Path.empty()) return std::string();
  if (auto st = editable(cfg).SetAnswerStylePath(""); !st) return base::Fail(st.error());
  return "Answer style back to the default from the app; the edited version is still at " + settings.Path;
}

// `on` has three states: true and false set the project's own switch, and nullopt hands the
// project back to the machine-wide setting.
base::Result<std::string> Daemon::setStyleProject(const std::string& project, std::optional<bool> on) {
  std::string name = base::TrimSpace(project);
  if (name.empty()) return base::Fail("no project named");
  if (auto st = editable(cfg).SetAnswerStyleProject(name, on); !st) return base::Fail(st.error());
  if (!on) return base::Sprintf("Answer style for %s follows the machine-wide setting again", name);
  return base::Sprintf(*on ? "Answer style turned on for %s" : "Answer style turned off for %s", name);
}

void Daemon::styleChanged(const std::string& note) {
  if (note.empty()) return;
  logf("style: %s", note);
  recordPellora("tool_result", "style", note, false);
  hub->broadcast(json::ToValue(styleEvent()));
  sendStyleToSatellites();
}

void Daemon::handleStyleMessage(const clientRef& client, const std::string& type, const protocol::StyleSet& set,
                                const protocol::StyleProject& project) {
  if (type == "style_get") {
    sendTo(client, json::ToValue(styleEvent()));
    return;
  }
  // Held until the reply has gone out, so confirmations leave in the order of the edits. A plain
  // style_get has returned by now and never waits for an edit.
  std::lock_guard edits(styleEdits);
  // Starts as an empty note, so a type that matches none of the branches changes nothing and is
  // answered with the current style.
  base::Result<std::string> note = std::string();
  if (type == "style_set") {
    note = setStyle(set.text);
  } else if (type == "style_reset") {
    note = resetStyle();
  } else if (type == "style_project") {
    note = setStyleProject(project.project, project.enabled);
  }
  if (!note) {
    logf("style: %s refused: %v", type, note.error());
    // A refusal still carries the full current style beside the error, so the app can go back to
    // what is in force.
    protocol::Style frame = styleEvent();
    frame.error = note.error().Message();
    sendTo(client, json::ToValue(frame));
    return;
  }
  if (note->empty()) {
    sendTo(client, json::ToValue(styleEvent()));
    return;
  }
  styleChanged(*note);
}

}  // namespace pellora::daemon
