// Fuzz target of the tailer's reading: the bytes as a transcript that is
// written in two parts (the first half, then the rest), read after each by
// the daemon's tailer, which cuts what was appended into lines and hands
// them to the harness's parser.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/fuzz_testing.h"
#include "tailer/tailer.h"

namespace pellora::tailer::fuzz_lines {

const std::string& root() {
  static const std::string dir = fuzzing::TempDir("tailer");
  return dir;
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dir = root() + "/project";
  const std::string path = dir + "/0fa2f0a2-0000-4000-8000-000000000001.jsonl";
  (void)base::MkdirAll(dir, 0755);
  (void)::unlink(path.c_str());
  std::size_t entries = 0;
  auto t = New({root()}, base::seconds(1), base::hours(1),
               [&](const std::string&, const std::vector<convo::Entry>& got) { entries += got.size(); });
  (void)base::WriteFile(path, text.substr(0, size / 2), 0644);
  t->Sync(path);
  (void)base::AppendFile(path, text.substr(size / 2), 0644);
  t->Sync(path);
  (void)::unlink(path.c_str());
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "tailer_lines",
                     .one = fuzzOne,
                     .package = "src/tailer",
                     .seeds = {"src/claude/testdata/two_turns.jsonl",
                               "test/testdata/codex/recorded/sessions/2026/12/17/"
                               "rollout-2026-12-17T05-00-21-01a2825f-6deb-7f83-bceb-1d12f7245dfd.jsonl"},
                     .words = {"\n", "\r\n", "\"type\":\"assistant\"", "\"type\":\"user\""},
                     .growers = {fuzzing::grow::Lines, fuzzing::grow::Repeat},
                     .grow_seed = "src/claude/testdata/two_turns.jsonl"});

}  // namespace pellora::tailer::fuzz_lines
