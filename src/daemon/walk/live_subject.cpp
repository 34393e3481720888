// The subject of a live walk as the model passes it: a repository named
// with a number made into a pull-request reference, and the request key.
#include <re2/re2.h>

#include <array>
#include <string_view>

#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

std::string liveWalkSubject(const std::string& text) {
  const Tables& t = tables();
  if (RE2::PartialMatch(text, *t.walkPRPattern)) return text;
  re2::StringPiece whole(text), repo;
  if (!t.walkRepoPattern->Match(whole, 0, whole.size(), RE2::UNANCHORED, &repo, 1)) return text;
  const std::string_view pair(repo.data(), repo.size());
  // A dot before the slash makes it a host name or a file path.
  if (base::Contains(pair.substr(0, pair.find('/')), ".")) return text;
  std::string rest = text;
  rest.replace(static_cast<std::size_t>(repo.data() - text.data()), repo.size(), " ");
  re2::StringPiece left(rest), found[3];
  if (!t.walkNumberPattern->Match(left, 0, left.size(), RE2::UNANCHORED, found, 3)) return text;
  const re2::StringPiece& digits = !found[1].empty() ? found[1] : found[2];
  return std::string(pair) + " #" + std::string(digits.data(), digits.size());
}

std::string liveWalkNorm(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string key;
  bool gap = false;
  for (char c : lower) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.';
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !key.empty()) key += ' ';
    gap = false;
    key += c;
  }
  static constexpr std::array<std::string_view, 6> kLeads = {
      "walk me through ",  "take me through ",     "walk through ",
      "a walkthrough of ", "the walkthrough of ", "walkthrough of ",
  };
  for (auto lead : kLeads) {
    if (base::HasPrefix(key, lead)) key.erase(0, lead.size());
  }
  return key;
}

}  // namespace pellora::daemon
