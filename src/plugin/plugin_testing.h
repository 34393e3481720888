// Helpers shared by the plugin package's tests: a throw-away world of a home
// directory, a state directory and a plugin under /var/tmp (the sandbox hides
// /tmp from plugins), and whether bubblewrap can make namespaces here.
// Test-only; each call stands alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "plugin/embedded.h"
#include "plugin/sandbox.h"

namespace pellora::plugin::testing {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory under /var/tmp (or under `parent`), removed at the end.
class TempRoot {
 public:
  explicit TempRoot(const std::string& parent = "/var/tmp") {
    std::string pattern = parent + "/plg-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    root_ = made != nullptr ? made : "";
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// Writes the worked example plugin, as the program carries it, into `dir`.
inline void WriteExample(const std::string& dir) {
  WriteFile(dir + "/manifest.json", std::string(embedded::example_manifest));
  WriteFile(dir + "/main.py", std::string(embedded::example_main));
  WriteFile(dir + "/scene.json", std::string(embedded::example_scene));
}

// Replaces the first `from` in the file at `path` by `to`.
inline void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << path;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  WriteFile(path, text);
}

// The fields of a text of NUL-ended entries, as test/fakes/claude records
// its arguments and environment.
inline std::vector<std::string> NulSplit(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', start)) {
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// Why plugins cannot be confined here, or empty when bubblewrap runs.
inline std::string NoBubblewrapReason() {
  if (::access(kBwrapPath, X_OK) != 0) return std::string(kBwrapPath) + " is not installed";
  base::RunOptions o;
  o.args = {kBwrapPath, "--unshare-net", "--unshare-pid", "--unshare-ipc", "--ro-bind", "/", "/",
            "--dev", "/dev", "--proc", "/proc", "--cap-drop", "ALL", "/bin/true"};
  o.timeout = std::chrono::seconds(20);
  auto r = base::Run(o);
  if (!r) return "bwrap does not start: " + r.error().Message();
  if (!r->exit.Success()) return "bwrap cannot make namespaces here: " + r->stderr_text;
  return "";
}

#define PELLORA_NEED_BUBBLEWRAP()                                                  \
  do {                                                                             \
    static const std::string reason = ::pellora::plugin::testing::NoBubblewrapReason(); \
    if (!reason.empty()) GTEST_SKIP() << reason;                                   \
  } while (0)

}  // namespace pellora::plugin::testing
