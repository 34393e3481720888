#include "harness/harness.h"

#include "base/spaces.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pellora::harness {

std::string Kind::Product() const {
  if (name_.empty() || name_ == kClaude) return "Claude Code";
  if (name_ == kCodex) return "Codex";
  if (name_ == kAntigravity) return "Antigravity";
  return capitalise(name_);
}

std::string Kind::Spoken() const {
  if (name_.empty() || name_ == kClaude) return "Claude";
  if (name_ == kCodex) return "Codex";
  if (name_ == kAntigravity) return "Antigravity";
  return capitalise(name_);
}

std::string capitalise(std::string_view s) {
  const std::string trimmed = base::TrimSpace(s);
  if (trimmed.empty()) return "";
  const base::DecodedRune first = base::DecodeRune(trimmed);
  std::string out;
  base::EncodeRune(out, base::ToUpperRune(first.rune));
  out.append(trimmed, first.size);
  return out;
}

bool StartScreen::Shows(std::string_view screen) const {
  if (Match.empty()) return false;
  const std::string collapsed = base::CollapseSpace(screen);
  for (const std::string& phrase : Match) {
    if (!base::Contains(collapsed, base::CollapseSpace(phrase))) return false;
  }
  return true;
}

}  // namespace pellora::harness
