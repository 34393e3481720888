// A fresh directory for one test, removed with everything in it afterwards,
// and small file helpers. Used by one test thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pellora::backlog {

class TestDir {
 public:
  TestDir() {
    char pattern[] = "/tmp/pellora-backlog-XXXXXX";
    // mkdtemp replaces the X's in place and returns the same buffer, so the pattern must be a
    // writable array.
    const char* made = ::mkdtemp(pattern);
    root_ = made != nullptr ? made : "";
  }
  ~TestDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Two copies would share one directory, and the first destroyed would delete it under the other.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // The temporary stream closes at the end of the statement, so the data can be read back once
  // Write returns.
  static void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static unsigned Perm(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // The names in `dir`, sorted.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    // Iteration order is unspecified, hence the sort. Subdirectories are listed but not entered.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string root_;
};

}  // namespace pellora::backlog
