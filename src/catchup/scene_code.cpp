// The scene of a catch-up's "code" beat: an excerpt of recent source whose
// lines are lit as the spoken line talks about them.
#include <algorithm>
#include <charconv>
#include <map>

#include "base/format.h"
#include "catchup/patterns.h"
#include "catchup/scenes.h"

namespace pellora::catchup {

namespace {

// At most this many lines after the first of a range are lit.
constexpr int kMaxSpanExtra = 40;

struct Highlight {
  std::string id;
  int line = 0, span = 0;
  bool lit = false;
};

bool parseLine(re2::StringPiece text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The lines a mark such as L83, L92-99 or L12 - L14 names, in order; false
// when it names none.
bool markRange(const std::string& text, int& lo, int& hi) {
  re2::StringPiece a, b;
  if (!RE2::FullMatch(text, patterns().lineRangeRe, &a, &b) || !parseLine(a, lo)) return false;
  hi = lo;
  if (!b.empty() && !parseLine(b, hi)) return false;
  if (lo > hi) std::swap(lo, hi);
  return true;
}

}  // namespace

json::Value codeScene(const Snapshot& s, const Excerpt& ex, std::string_view say, const std::vector<Mark>& marks) {
  (void)say;  // the marks' words index it
  const int last = ex.First + static_cast<int>(std::ranges::count(ex.Source, '\n'));
  std::vector<Highlight> lights;
  std::map<std::string, std::size_t> light_of;  // mark text -> index into lights
  for (const Mark& m : marks) {
    int lo = 0, hi = 0;
    if (!markRange(m.ID, lo, hi) || lo < ex.First || lo > last || light_of.contains(m.ID)) continue;
    hi = std::min({hi, last, lo + kMaxSpanExtra});
    light_of.emplace(m.ID, lights.size());
    lights.push_back({base::Sprintf("h%d", static_cast<int>(lights.size()) + 1), lo, hi - lo + 1});
  }
  json::Value cues = json::Value::array();
  if (lights.empty()) {
    // The line names no lines: the commit's added lines are lit throughout.
    for (const auto& [first, end] : ex.Added) {
      lights.push_back(
          {base::Sprintf("h%d", static_cast<int>(lights.size()) + 1), first, std::min(end, last) - first + 1, true});
    }
  } else {
    const Highlight* previous = nullptr;
    for (const Mark& m : marks) {
      const auto found = light_of.find(m.ID);
      if (found == light_of.end()) continue;
      const Highlight* h = &lights[found->second];
      if (previous != nullptr && previous != h)
        cues.push_back({{"word", m.Word}, {"do", "unlight"}, {"target", previous->id}});
      if (previous != h) cues.push_back({{"word", m.Word}, {"do", "light"}, {"target", h->id}});
      previous = h;
    }
  }

  json::Value root = {{"type", "code"},       {"id", "code"},          {"eyebrow", "commit " + ex.Commit},
                      {"path", ex.Path},      {"first_line", ex.First}, {"source", ex.Source}};
  if (!ex.Language.empty()) root["language"] = ex.Language;
  if (!lights.empty()) {
    json::Value highlights = json::Value::array();
    for (const Highlight& h : lights) {
      json::Value one = {{"id", h.id}, {"line", h.line}, {"span", h.span}};
      if (h.lit) one["lit"] = true;
      highlights.push_back(std::move(one));
    }
    root["highlights"] = std::move(highlights);
  }
  return newScene(base::Sprintf("%s: %s", s.Project, cleanTitle(ex.Subject)),
                  base::Sprintf("Code from commit %s on %s, %s lines %d to %d.", ex.Commit, s.Project, ex.Path,
                                ex.First, last),
                  std::move(root), std::move(cues));
}

}  // namespace pellora::catchup
