/*
 * Sorts paths into roles and shapes short texts for the walkthrough. The functions are independent
 * of one another and keep no state between calls. roleOf tests lower-cased copies of the path and
 * its last element against rules in a fixed order, and the first match decides. The others each
 * return a new string; clip counts its limit in bytes, not characters.
 */
#include "walk/roles.h"

#include <re2/re2.h>

#include "base/spaces.h"
#include "base/strings.h"
#include "walk/code.h"
#include "walk/tables.h"

namespace pellora::walk {
namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view x : suffixes) {
    if (s.ends_with(x)) return true;
  }
  return false;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view x : parts) {
    if (s.find(x) != std::string_view::npos) return true;
  }
  return false;
}

// Whether the last byte is the second or later byte of a UTF-8 sequence.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Moving a block changes results, since many paths fit several rules. "docs/setup.json" is docs
// because that test runs before the one for ".json", and ".github/workflows/test.yml" is a test
// before its folder can make it config.
std::string roleOf(std::string_view path) {
  const std::string p = base::ToLower(path);
  // The views below point into p, so p has to outlive them.
  const std::string_view pv = p;
  const std::size_t slash = pv.rfind('/');
  std::string_view base = slash == std::string_view::npos ? pv : pv.substr(slash + 1);
  // An empty path is treated as ".", which the leading-dot rule further down turns into "config".
  if (pv.empty()) base = ".";

  if (base.ends_with(".lock") || base == "package-lock.json" || base == "pnpm-lock.yaml" || base == "go.sum" ||
      containsAny(pv, {"generated", ".min.", "__snapshots__"}) || endsWithAny(pv, {".pb.go", ".svg", ".png"})) {
    return "generated";
  }
  // The stem drops only the last extension: "footests.swift" gives "footests", while a name
  // without a dot is its own stem.
  const std::size_t dot = base.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  if (containsAny(pv, {"/test/", "/tests/", "__tests__", "_test.", ".test.", ".spec.", "/spec/"}) ||
      pv.starts_with("test/") || pv.starts_with("tests/") || pv.starts_with("spec/") || stem.ends_with("tests") ||
      stem.ends_with("test")) {
    return "test";
  }
  if (endsWithAny(pv, {".md", ".rst", ".txt"}) || pv.starts_with("docs/") || containsAny(pv, {"/docs/"}) ||
      base.starts_with("changelog") || pv.starts_with("changelogs/") || base == "license") {
    return "docs";
  }
  if (endsWithAny(pv, {".json", ".yaml", ".yml", ".toml", ".ini", ".xml", ".gradle"}) ||
      base.starts_with("dockerfile") || base == "makefile" || pv.starts_with(".github/") ||
      containsAny(base, {".config."}) || base.starts_with(".") || base == "go.mod" || base == "gemfile" ||
      endsWithAny(pv, {".plist", ".jsonc"})) {
    return "config";
  }
  // Reached only when no rule above matched, so a known language alone never overrides a test,
  // docs or config match.
  if (!languageOf(pv).empty()) return "source";
  return "other";
}

std::string cleanMarkdown(std::string_view text) {
  std::string s(text);
  // Removed markup can leave a gap on both sides, as a comment between two words does, so white
  // space is collapsed only afterwards.
  re2::RE2::GlobalReplace(&s, *patterns().markdownRe, "");
  return base::CollapseSpace(s);
}

std::string clip(std::string_view text, std::size_t limit) {
  std::string s = base::TrimSpace(text);
  if (s.size() <= limit) return s;
  s.resize(limit);
  while (!s.empty() && continuationByte(s.back())) s.pop_back();
  // The loop above stops at a lead byte, which is now without its tail and must go too. With
  // two-byte letters, a limit of 101 leaves a lone lead byte and keeps 100 bytes; a limit of 100
  // ends on a whole letter, which is also dropped, and keeps 98.
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x80) s.pop_back();
  return base::TrimSpace(s) + "\u2026";
}

std::string day(const base::Time& t) {
  // Tested before the conversion to local time. The years compared below are both local, so the
  // turn of the year follows the local clock.
  if (t.IsZero()) return "on an unknown date";
  const base::Time local = t.Local();
  if (local.Year() != base::Time::Now().Local().Year()) return local.Format("Jan 2 2006");
  return local.Format("Jan 2");
}

std::string plural(long long n, std::string_view noun) {
  std::string out = std::to_string(n) + " ";
  // Exactly 1 is singular; 0 and negative counts take the plural.
  if (n == 1) return out + std::string(noun);
  if (hasSuffix(noun, "ch") || hasSuffix(noun, "s")) return out + std::string(noun) + "es";
  if (hasSuffix(noun, "y") && !hasSuffix(noun, "ey")) return out + std::string(noun.substr(0, noun.size() - 1)) + "ies";
  return out + std::string(noun) + "s";
}

std::string jsonObject(std::string_view reply) {
  std::string s = base::TrimSpace(reply);
  if (s.starts_with("```")) {
    // The whole opening line goes, language tag included, so a brace on it can't be taken for the
    // start of the object.
    if (const std::size_t nl = s.find('\n'); nl != std::string::npos) s.erase(0, nl + 1);
    s = base::TrimSpace(s);
    if (s.ends_with("```")) s.resize(s.size() - 3);
  }
  // The outermost braces are used, which keeps nested objects whole. Nothing is parsed, so the
  // result may still not be valid JSON, and without an ordered pair of braces the remaining text
  // is returned.
  const std::size_t open = s.find('{');
  const std::size_t close = s.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) return s.substr(open, close - open + 1);
  return s;
}

}  // namespace pellora::walk
