#include "codex/rollout.h"

#include "base/path.h"
#include "base/strings.h"

namespace pellora::codex {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ThreadIDFromRollout(std::string_view path) {
  const std::string name = base::TrimSuffix(base::Base(path), ".jsonl");
  constexpr std::size_t kUUIDLength = 36;
  if (name.size() < kUUIDLength) return "";
  const std::string id = name.substr(name.size() - kUUIDLength);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHexDigit(id[i])) return "";
  }
  return id;
}

bool IsRollout(std::string_view path) {
  const std::string name = base::Base(path);
  return base::HasPrefix(name, "rollout-") && base::HasSuffix(name, ".jsonl") && !ThreadIDFromRollout(path).empty();
}

}  // namespace pellora::codex
