/*
 * Reads cue lists and rewrites them so that a line can start again at a sentence behind a bridge.
 * resumeFlow gets `from` out of sentenceStart, counts the bridge's words as `lead`, and passes
 * both to resumedScene. That function reads word numbers through intValue, sorts the cues, replays
 * at word 0 the builds and lights that came before `from`, and shifts the later cues by lead minus
 * from. It works on a deepCopy, so the part keeps its own scene for a further resume.
 */
#include "daemon/flows/resumed.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "json/marshal.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr std::int64_t kResumeWordMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kResumeWordMin = std::numeric_limits<std::int64_t>::min();

// Sums of a few 64-bit numbers cannot overflow 128 bits, so clamping afterwards starts from the
// exact result.
std::int64_t resumeClamp(__int128 w) {
  if (w > kResumeWordMax) return kResumeWordMax;
  if (w < kResumeWordMin) return kResumeWordMin;
  return static_cast<std::int64_t>(w);
}

bool resumeEndsSentence(const std::string& word) {
  const char last = word.back();
  return last == '.' || last == '?' || last == '!';
}

// One cue of a scene as the resume reads it; `word` is -1 when the cue has
// no usable word number.
struct resumeCue {
  std::int64_t word = -1;
  std::string act;
  std::string target;
  json::Value raw;
};

std::string resumeText(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A cue made here carries just these three keys; cues with no word number go through as their raw
// value instead.
json::Value resumeNewCue(std::int64_t word, std::string_view act, std::string_view target) {
  json::Value cue = json::Value::object();
  cue["word"] = word;
  cue["do"] = act;
  cue["target"] = target;
  return cue;
}

}  // namespace

std::optional<std::int64_t> intValue(const json::Value& v) {
  // Tested before is_number_integer, which in nlohmann's library is true for unsigned values as
  // well; a value above the signed maximum would not survive the plain conversion there.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kResumeWordMax)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Converting a float that no int64 holds is undefined: NaN, the
    // infinities and everything from 2^63 outward are no number.
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (std::optional<std::string_view> raw = json::RawNumberText(v)) {
    std::int64_t n = 0;
    const char* end = raw->data() + raw->size();
    auto [ptr, ec] = std::from_chars(raw->data(), end, n, 10);
    // Rejects text with anything after the digits, such as 12x or 1.5.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

json::Value deepCopy(const json::Value& v) { return json::ToValue(v); }

std::int64_t shiftWord(std::int64_t word, std::int64_t by) {
  return resumeClamp(static_cast<__int128>(word) + by);
}

// In "One two. Three four." word 3 gives 2 and word 1 gives 0. A word past the end of that text
// gives 4, the word count, so callers must allow for an index with no word behind it.
int sentenceStart(std::string_view text, int word) {
  const std::vector<std::string> words = base::Fields(text);
  int start = 0;
  for (int i = 0; i < word && i < static_cast<int>(words.size()); ++i) {
    if (resumeEndsSentence(words[i])) start = i + 1;
  }
  return start;
}

json::Value resumedScene(const json::Value& scene, std::int64_t from, std::int64_t lead) {
  if (scene.is_null()) return nullptr;
  json::Value copy = deepCopy(scene);
  if (!copy.is_object()) return copy;
  auto list = copy.find("cues");
  if (list == copy.end() || !list->is_array() || list->empty()) return copy;

  std::vector<resumeCue> cues;
  for (json::Value& raw : *list) {
    if (!raw.is_object()) continue;
    resumeCue c;
    if (auto w = raw.find("word"); w != raw.end()) c.word = intValue(*w).value_or(-1);
    c.act = resumeText(raw, "do");
    c.target = resumeText(raw, "target");
    c.raw = std::move(raw);
    cues.push_back(std::move(c));
  }
  // The replay below depends on firing order: a light followed by an unlight must end unlit. The
  // stable sort keeps cues at the same word in their given order and puts those without a number
  // first.
  std::stable_sort(cues.begin(), cues.end(), [](const resumeCue& a, const resumeCue& b) { return a.word < b.word; });

  std::vector<std::string> built, litOrder;
  std::map<std::string, bool> isBuilt, lit;
  json::Value later = json::Value::array();
  for (resumeCue& c : cues) {
    if (c.word < 0) {
      later.push_back(std::move(c.raw));
    } else if (c.word < from) {
      // Fired before the resume point: builds and lights are replayed at
      // once, everything else ("check", "dim", "clear") is not.
      if (c.act == "build" && !isBuilt[c.target]) {
        isBuilt[c.target] = true;
        built.push_back(c.target);
      } else if (c.act == "light") {
        if (!lit[c.target]) litOrder.push_back(c.target);
        lit[c.target] = true;
      } else if (c.act == "unlight") {
        lit[c.target] = false;
      }
    } else {
      // With from 5 and lead 3, a cue at word 7 moves to word 5, and one at word 5 fires right
      // after the bridge at word 3.
      later.push_back(resumeNewCue(resumeClamp(static_cast<__int128>(c.word) - from + lead), c.act, c.target));
    }
  }

  json::Value out = json::Value::array();
  for (const std::string& target : built) out.push_back(resumeNewCue(0, "build", target));
  for (const std::string& target : litOrder) {
    if (lit[target]) out.push_back(resumeNewCue(0, "light", target));
  }
  for (json::Value& c : later) out.push_back(std::move(c));
  *list = std::move(out);
  return copy;
}

}  // namespace pellora::daemon
