// Helpers shared by the evidence package's tests and benchmark: a
// throw-away directory, a small transcript line form with its parser,
// which sets every field the turn reader looks at, and a turn made call by
// call. Test-only.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "convo/entry.h"
#include "evidence/evidence.h"

namespace pellora::evidence::evtest {

struct tempDir {
  std::string path;
  tempDir() {
    std::string pattern = "/tmp/evidence-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~tempDir() { (void)base::RemoveAll(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// One record as a line: {"type":"user","uuid":...,"ts":...,"text":...,
// "queued":true,"meta":true,"local":true,"side":true,"uses":[{"id","name",
// "input"}],"results":[{"id","content","error"}]}. The member type is written
// without spaces, as Claude Code writes it.
inline std::string line(const nlohmann::ordered_json& rec) { return rec.dump() + "\n"; }

// The parser of that form; counts the lines it is given.
struct testParser {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  convo::Parser parser() const {
    auto counter = calls;
    return [counter](std::string_view text) -> std::optional<convo::Entry> {
      ++*counter;
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_discarded() || !j.is_object()) return std::nullopt;
      convo::Entry e;
      e.Type = j.value("type", "");
      e.UUID = j.value("uuid", "");
      if (auto ts = j.value("ts", ""); !ts.empty()) {
        if (auto t = base::ParseRFC3339(ts)) e.Timestamp = *t;
      }
      if (auto t = j.value("text", ""); !t.empty()) e.Texts.push_back(t);
      e.Queued = j.value("queued", false);
      e.Meta = j.value("meta", false);
      e.Local = j.value("local", false);
      e.IsSidechain = j.value("side", false);
      for (const auto& u : j.value("uses", nlohmann::json::array())) {
        convo::ToolUse use;
        use.ID = u.value("id", "");
        use.Name = u.value("name", "");
        if (u.contains("input")) use.Input = std::make_shared<const json::Value>(json::Value::parse(u["input"].dump()));
        e.ToolUses.push_back(std::move(use));
      }
      for (const auto& r : j.value("results", nlohmann::json::array())) {
        e.ToolResults.push_back({.ToolUseID = r.value("id", ""), .Content = r.value("content", ""),
                                 .IsError = r.value("error", false), .Subagent = false});
      }
      return e;
    };
  }
};

// A line of `n` bytes (with its line feed) that is no record: padding.
inline std::string padding(std::size_t n) {
  std::string pad = "{\"type\":\"progress\",\"pad\":\"";
  std::string out = pad + std::string(n > pad.size() + 3 ? n - pad.size() - 3 : 0, 'x') + "\"}\n";
  return out;
}

// A turn built call by call: each call is an assistant record, its result
// (when given) lands in `results`, and calls without one are pending.
struct turnMaker {
  turn t;
  int n = 0;
  std::string call(const std::string& name, const std::string& input, std::optional<std::string> result = std::nullopt,
                   bool error = false, bool before = false) {
    convo::Entry e;
    e.Type = "assistant";
    convo::ToolUse u;
    u.ID = "c" + std::to_string(++n);
    u.Name = name;
    u.Input = std::make_shared<const json::Value>(json::Value::parse(input));
    e.ToolUses.push_back(u);
    (before ? t.before : t.entries).push_back(e);
    if (result) {
      t.results[u.ID] = {.ToolUseID = u.ID, .Content = *result, .IsError = error, .Subagent = false};
    } else if (!before) {
      t.pending.insert(u.ID);
    }
    return u.ID;
  }
  void say(const std::string& text) {
    convo::Entry e;
    e.Type = "assistant";
    e.Texts.push_back(text);
    t.entries.push_back(e);
  }
};

}  // namespace pellora::evidence::evtest
