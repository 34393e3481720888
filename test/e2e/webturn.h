// A finished Claude Code turn for end-to-end tests: the two-turn sample as
// session `session` of project web, moved to today so that the backlog
// keeps it, a fake model whose briefing is one line, and a fake ffplay on
// the daemon's PATH.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "e2e/e2e.h"

namespace pellora::e2e {

struct WebTurn {
  std::string transcript;
  std::vector<std::string> env;  // for the daemon's start
};

// The two-turn sample written to `to`, moved to the current hour, so that a
// briefing of it is young enough for the backlog to keep.
inline void CopyTwoTurnsNow(const std::string& to) {
  std::string lines = ReadAll(std::string(PELLORA_TESTDATA) + "/../src/claude/testdata/two_turns.jsonl");
  std::string hour = base::Time::Now().UTC().Format("2006-01-02T15");
  for (std::size_t at = 0; (at = lines.find("2026-03-01T10", at)) != std::string::npos; at += hour.size()) {
    lines.replace(at, hour.size(), hour);
  }
  std::ofstream(to) << lines;
}

inline WebTurn MakeWebTurn(const TempHome& home, const std::string& session) {
  WebTurn t;
  std::string dir = home.Home() + "/.claude/projects/-home-ana-web";
  std::filesystem::create_directories(dir);
  t.transcript = dir + "/" + session + ".jsonl";
  CopyTwoTurnsNow(t.transcript);
  std::string model = home.State() + "/../model";
  std::filesystem::create_directories(model);
  std::ofstream(model + "/out") << "The linter found nothing to fix in web.\n";
  std::string bin = std::filesystem::path(home.State()).parent_path().string() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::string(PELLORA_TESTDATA) + "/fakes/pellora-fake-program", bin + "/ffplay");
  t.env = {"FAKE_CLAUDE_DIR=" + model, "PATH=" + bin + ":" + PELLORA_TESTDATA + "/fakes:" + std::getenv("PATH")};
  return t;
}

}  // namespace pellora::e2e
