// Helpers shared by the Antigravity harness's tests: a brain directory of
// agy's layout in a temporary folder (conversations, transcripts, subagent
// records, history.jsonl beside it), fresh conversation ids (the package's
// caches live as long as the test binary), and step lines. Written from
// the file layouts this package reads, not from agy. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "antigravity/steps.h"
#include "antigravity/transcript.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "codex/codex_testing.h"

namespace pellora::antigravity::agytest {

// A conversation id no other test uses.
inline std::string NewID() {
  static std::atomic<unsigned> next{1};
  return base::Sprintf("%08x-0000-4000-8000-%012x", ::getpid() & 0xffffffff, next++);
}

using codex::codextest::Age;
using codex::codextest::Put;
inline void Append(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::AppendFile(path, content, 0644));
}

// <tmp>/antigravity-cli/brain, removed at the end.
class Brain {
 public:
  Brain() {
    char pattern[] = "/tmp/pellora-agy-XXXXXX";
    root_ = ::mkdtemp(pattern);
    (void)base::MkdirAll(brain(), 0755);
  }
  ~Brain() { (void)base::RemoveAll(root_); }
  std::string root() const { return root_; }
  std::string appData() const { return root_ + "/antigravity-cli"; }
  std::string brain() const { return appData() + "/brain"; }
  std::string transcript(const std::string& id) const { return transcriptOf(brain(), id); }
  std::string recordPath(const std::string& parent, const std::string& child) const {
    return brain() + "/" + parent + "/.system_generated/subagents/" + child + ".json";
  }
  // A subagent record of `child` under `parent`.
  void Record(const std::string& parent, const std::string& child, int spawn, const std::string& extra = "") const {
    Put(recordPath(parent, child),
        base::Sprintf(R"({"conversationId":"%s","spawnStepIndex":%d%s})", child, spawn, extra));
  }
  void Steps(const std::string& id, const std::vector<std::string>& lines) const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    Put(transcript(id), all);
  }
  void History(const std::string& lines) const { Put(appData() + "/history.jsonl", lines); }

 private:
  std::string root_;
};

// One step line; `more` holds further members ("\"content\":\"x\"").
inline std::string Step(int index, const std::string& type, const std::string& more = "",
                        const std::string& at = "2026-03-01T10:00:00Z") {
  std::string line = base::Sprintf(R"({"step_index":%d,"type":"%s","created_at":"%s")", index, type, at);
  if (!more.empty()) line += "," + more;
  return line + "}";
}

// The lines the package logs while it lives; no log function afterwards.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    SetLogf(base::LogFunc([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }));
  }
  ~LogLines() { unsetLogf(); }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

}  // namespace pellora::antigravity::agytest
