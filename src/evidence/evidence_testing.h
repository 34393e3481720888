// Helpers shared by the evidence package's tests and benchmark: a
// throw-away directory, and a small transcript line form with its parser,
// which sets every field the turn reader looks at. Test-only.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "convo/entry.h"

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

}  // namespace pellora::evidence::evtest
