// What sending one scene costs the daemon: the document validated once, then
// adapted and serialised for three apps (one drawing the base node types,
// one also drawing the walkthrough blocks, one drawing every type), as a
// ratio to one json::Parse and one json::Marshal of the same text, in CPU
// time of this thread, best of several runs. Two documents: the rollup
// sample, and one near the format's limits.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/marshal.h"
#include "json/parse.h"
#include "scene/adapt.h"
#include "scene/samples.h"
#include "scene/scene.h"

namespace {

using pellora::json::Value;
namespace scene = pellora::scene;

// This clock counts only CPU time spent by the calling thread, so waiting and other processes'
// work stay out of the figure. Work that `fn` handed to another thread would not be counted
// either.
double threadNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The best CPU time of `fn` in nanoseconds.
double best(const std::function<void()>& fn) {
  double least = 1e300;
  for (int run = 0; run < 15; ++run) {
    const double start = threadNanos();
    fn();
    // Noise from caches or interrupts only adds time, so the least of the 15 runs is the closest
    // to the cost of the work itself.
    least = std::min(least, threadNanos() - start);
  }
  return least;
}

// Being noreturn, it lets callers dereference a result straight after the check that calls it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "scene_send: %s\n", what.c_str());
  std::exit(1);
}

// Joins the lines with line feeds but puts none after the last, so `n` lines hold n - 1 of them.
std::string lines(int n, const std::string& prefix) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += '\n';
    s += prefix + "line " + std::to_string(i) + " of the excerpt, long enough to look like code";
  }
  return s;
}

// A document that fills the format's limits: a code view and a diff of
// 20,000 characters with their highlights, folds and comments, a tour of 24
// stops, a sequence of 24 messages, a call graph of 24 nodes and 48 edges, a
// file tree of 60 files, a rollup of 40 groups and 200 cues.
std::string nearTheLimits() {
  Value children = Value::array();
  // Builds a code view or a diff from the same parts. `tag` starts the id of every highlight, fold
  // and comment, which keeps the ids of the two nodes apart and gives the cues below names such as
  // "code-h1" to point at.
  auto codeLike = [](const std::string& type, const std::string& tag) {
    Value n = Value::object();
    n["type"] = type;
    n["id"] = tag;
    n["path"] = "src/" + tag + ".go";
    n["first_line"] = 1;
    // A diff line needs a leading mark, and a space marks an unchanged one; the code view gets a
    // tab as indentation instead.
    std::string source = type == "diff" ? lines(260, " ") : lines(260, "\t");
    // The 260 lines come to 14,449 characters with their line feeds, so the cut leaves them whole.
    // It takes effect only if the lines grow in number or length.
    n["source"] = source.substr(0, 20000);
    Value hl = Value::array(), folds = Value::array(), comments = Value::array();
    for (int i = 0; i < 40; ++i) hl.push_back({{"id", tag + "-h" + std::to_string(i)}, {"line", 1 + i * 5}, {"span", 3}});
    // Each fold covers five lines and the next starts ten lines on: 2 to 6, 12 to 16, up to 192 to
    // 196.
    for (int i = 0; i < 20; ++i)
      folds.push_back({{"id", tag + "-f" + std::to_string(i)}, {"from", 2 + i * 10}, {"through", 6 + i * 10}, {"note", "setup"}});
    for (int i = 0; i < 8; ++i)
      comments.push_back({{"id", tag + "-c" + std::to_string(i)}, {"line", 3 + i * 20}, {"author", "reviewer"},
                          {"text", std::string(1000, 'c')}, {"footer", "draft"}});
    n["highlights"] = hl;
    n["folds"] = folds;
    n["comments"] = comments;
    return n;
  };
  children.push_back(codeLike("code", "code"));
  children.push_back(codeLike("diff", "diff"));
  Value stops = Value::array();
  for (int i = 0; i < 24; ++i)
    stops.push_back({{"id", "t" + std::to_string(i)}, {"title", "Stop " + std::to_string(i)}, {"detail", "file.go"}});
  children.push_back({{"type", "tour"}, {"layout", "map"}, {"current", "t3"}, {"stops", stops}});
  // The second tour needs its own id prefix, since "t0" to "t23" are taken by the first.
  Value railStops = Value::array();
  for (int i = 0; i < 24; ++i) railStops.push_back({{"id", "rail" + std::to_string(i)}, {"title", "Stop " + std::to_string(i)}});
  children.push_back({{"type", "tour"}, {"layout", "rail"}, {"current", "rail3"}, {"stops", railStops}, {"id", "rail"}});
  Value messages = Value::array();
  // `from` and `to` are indexes into the six lanes. The modulo wraps the last lane to the first,
  // so message 5 goes from lane 5 to lane 0, and no message stays in its own lane.
  for (int i = 0; i < 24; ++i)
    messages.push_back({{"id", "m" + std::to_string(i)}, {"from", i % 6}, {"to", (i + 1) % 6}, {"label", "call"}});
  children.push_back({{"type", "sequence"}, {"lanes", {"a", "b", "c", "d", "e", "f"}}, {"messages", messages}});
  Value nodes = Value::array(), edges = Value::array();
  for (int i = 0; i < 24; ++i) nodes.push_back({{"id", "n" + std::to_string(i)}, {"label", "fn" + std::to_string(i)}});
  // Since 7 and 24 share no factor, the first 24 edges reach every node once: edge 1 runs from n1
  // to n7, edge 5 from n5 to n11. Nodes whose number is a multiple of 4 point at themselves, and
  // edges 24 to 47 repeat the first 24.
  for (int i = 0; i < 48; ++i)
    edges.push_back({{"from", "n" + std::to_string(i % 24)}, {"to", "n" + std::to_string((i * 7) % 24)}});
  children.push_back({{"type", "callgraph"}, {"nodes", nodes}, {"edges", edges}});
  Value files = Value::array();
  for (int i = 0; i < 60; ++i)
    files.push_back({{"id", "file" + std::to_string(i)}, {"path", "src/f" + std::to_string(i) + ".go"}, {"status", "modified"}});
  children.push_back({{"type", "filetree"}, {"files", files}});
  Value groups = Value::array();
  for (int g = 0; g < 40; ++g) {
    Value rows = Value::array();
    // 40 groups of 20 rows make 800 rows, whose gists alone are 120,000 characters, the largest
    // share of the document.
    for (int r = 0; r < 20; ++r)
      rows.push_back({{"id", "r" + std::to_string(g) + "-" + std::to_string(r)}, {"gist", std::string(150, 'g')},
                      {"session", "gorsk"}, {"time", "9:41 am"}, {"kind", "progress"}});
    groups.push_back({{"id", "g" + std::to_string(g)}, {"name", "Session " + std::to_string(g)}, {"rows", rows},
                      {"collapse", {{"id", "col" + std::to_string(g)}, {"title", "notes"}, {"rows", {"r" + std::to_string(g) + "-1", "r" + std::to_string(g) + "-2"}}}}});
  }
  children.push_back({{"type", "rollup"}, {"id", "ru"}, {"groups", groups}});
  Value cues = Value::array();
  // Odd cues light a highlight of the code view and even ones the row numbered 3 of a group: cue
  // 41 lights "code-h1", cue 42 "r2-3". The modulo 40 matches both the highlight count and the
  // group count, so every target exists; lowering either count would leave cues without one.
  for (int i = 0; i < 200; ++i)
    cues.push_back({{"word", i}, {"do", "light"}, {"target", i % 2 ? "code-h" + std::to_string(i % 40) : "r" + std::to_string(i % 40) + "-3"}});
  Value doc = {{"format", "pellora.scene/0"}, {"minor", 3}, {"title", "Everything at once"},
               {"summary", "A scene near every limit of the format."},
               {"root", {{"type", "stack"}, {"children", children}}}, {"cues", cues}};
  auto text = pellora::json::Marshal(doc);
  if (!text) fail(text.error().Message());
  return *text;
}

void measure(const char* name, const std::string& text) {
  const scene::NodeTypes base{"stack", "grid", "text", "tag", "box", "spacer", "list", "cards", "checklist", "image",
                              "clip", "code"};
  // Each set extends the one before, so the three apps differ only in how much Adapt has to
  // replace.
  scene::NodeTypes walkthrough = base;
  for (const char* t : {"diff", "tour", "comment", "sequence", "callgraph", "filetree"}) walkthrough.insert(t);
  scene::NodeTypes all = walkthrough;
  all.insert("rollup");

  // This untimed pass proves that the text validates without problems, which is why the timed code
  // below dereferences its results unchecked.
  scene::Checked checked = scene::ValidateJSON(text);
  if (!checked.doc || !checked.problems.empty())
    fail(std::string(name) + " does not validate: " + (checked.problems.empty() ? "" : checked.problems[0]));

  // Adding up the output sizes keeps the results in use and lets the end of the function notice
  // that nothing was serialised.
  std::size_t sent = 0;
  const double sending = best([&] {
    // Validation stays outside the loop over the apps, so its cost is counted once per scene while
    // Adapt and Marshal are counted three times.
    scene::Checked c = scene::ValidateJSON(text);
    for (const scene::NodeTypes* types : std::array<const scene::NodeTypes*, 3>{&base, &walkthrough, &all}) {
      auto out = pellora::json::Marshal(scene::Adapt(*c.doc, *types));
      sent += out ? out->size() : 0;
    }
  });
  const double plain = best([&] {
    auto v = pellora::json::Parse(text);
    auto out = pellora::json::Marshal(*v);
    sent += out ? out->size() : 0;
  });
  std::printf("%-14s %9zu %14.1f %14.1f %8.2f\n", name, text.size(), sending / 1e3, plain / 1e3, sending / plain);
  if (sent == 0) fail("nothing was written");
}

}  // namespace

int main() {
  auto rollup = scene::Sample("rollup");
  if (!rollup) fail("no rollup sample");
  std::printf("%-14s %9s %14s %14s %8s\n", "document", "bytes", "send us", "parse+write us", "ratio");
  measure("rollup sample", rollup->Scene);
  measure("near limits", nearTheLimits());
  return 0;
}
