// Definition search of 40 names in a generated repository of 2,000 files
// (walk::Source::Definitions: one git grep, then each hit read and its block
// measured) against the bare git grep of the same pattern, in wall time,
// the best of five runs each. Prints both and their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/repo_bench.h"
#include "catchup/runner.h"
#include "walk/source.h"

namespace {

using pellora::bench::BestMillis;
using pellora::bench::GitIn;

}  // namespace

int main() {
  char tmpl[] = "/tmp/pellora-bench-walk-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  GitIn(dir, {"init", "-q"});
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("handler" + std::to_string(i));
  for (int f = 0; f < 2000; ++f) {
    const std::string sub = dir + "/pkg" + std::to_string(f % 50);
    std::filesystem::create_directories(sub);
    std::ofstream out(sub + "/file" + std::to_string(f) + ".go");
    out << "package pkg\n\nimport \"fmt\"\n\n";
    for (int k = 0; k < 6; ++k) {
      out << "func helper" << f << "_" << k << "(x int) int {\n\tfmt.Println(x)\n\treturn x + " << k << "\n}\n\n";
    }
    if (f % 25 == 0) out << "func " << names[(f / 25) % 40] << "(w int) {\n\tcall(w)\n}\n";
    out << "func use" << f << "() { " << names[f % 40] << "(1) }\n";
  }
  GitIn(dir, {"add", "-A"});
  GitIn(dir, {"commit", "-qm", "bench"});

  const pellora::base::Context ctx = pellora::base::Context::Background();
  std::size_t found = 0;
  const double defs = BestMillis([&] {
    pellora::walk::Source src{pellora::catchup::ExecRunner, dir, ""};
    found = src.Definitions(ctx, names, {}).size();
  });
  // The bare search: the same pattern through the same runner.
  std::string group = "(";
  for (std::size_t i = 0; i < names.size(); ++i) group += (i ? "|" : "") + pellora::walk::quoteERE(names[i]);
  group += ")";
  const std::string pattern =
      "(func|function|def|fn|fun|class|module|struct|interface|type|enum|trait|protocol|const|let|var)[[:space:]]+"
      "([^[:space:]]*[[:space:]]+)?(self\\.)?" +
      group + "([^A-Za-z0-9_$]|$)|^[[:space:]]*" + group + "[[:space:]]*(:|\\(|=)|[[:space:]]" + group +
      "[[:space:]]*\\([^;]*\\)?[[:space:]]*(\\{|throws|:)?[[:space:]]*$";
  const double bare = BestMillis([&] {
    pellora::catchup::ExecRunner(ctx, dir, "git", {"grep", "-n", "-I", "-E", "--no-color", "-e", pattern});
  });
  std::printf("Source.Definitions of 40 names in 2000 files: %.1f ms (%zu names found)\n", defs, found);
  std::printf("bare git grep of its pattern: %.1f ms\n", bare);
  std::printf("ratio: %.2f\n", defs / bare);
  std::filesystem::remove_all(dir);
  return 0;
}
