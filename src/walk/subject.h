// What a walkthrough is about: the request, its listening budget and the
// subject a request resolves to, with the subject's cache key. Plain
// values: copied freely, thread-safe to read.
#pragma once

#include <string>

#include "base/time.h"
#include "json/fwd.h"

namespace pellora::walk {

// What a walkthrough covers: "pr", "branch", "session", "repo", "file",
// "symbol" or "flow".
struct Kind {
  std::string value;

  Kind() = default;
  Kind(const char* v) : value(v) {}
  Kind(std::string v) : value(std::move(v)) {}
  // A change to review rather than code as it stands: pr, branch, session.
  bool Review() const;
  friend bool operator==(const Kind&, const Kind&) = default;
  operator std::string_view() const { return value; }
};

// How long the user wants to listen.
inline constexpr int DefaultBudget = 180;
struct Budget {
  int Seconds = 0;  // zero or less: DefaultBudget
  // Stops a tour of this budget may have, 2 to 8.
  int Stops() const;
  // The spoken length of one stop, in words.
  int WordsPerStop() const { return 45; }
};
void to_json(json::Value& j, const Budget& v);
void from_json(json::Reader& r, Budget& v);

struct Subject {
  pellora::walk::Kind Kind;
  std::string Project;
  std::string Dir;
  std::string Repo;  // owner/name
  int Number = 0;
  std::string Branch;
  std::string Path;
  std::string Symbol;
  int Line = 0;
  std::string Question;
  std::string SessionID;
  base::Time Since;
  std::string Name;
  std::string Fingerprint;  // not serialised

  // The cache key: kind, folder, repository and the kind's own fields,
  // joined with NUL.
  std::string Key() const;
};
void to_json(json::Value& j, const Subject& v);
void from_json(json::Reader& r, Subject& v);

// One walkthrough request (no JSON form).
struct Request {
  std::string Text;
  std::string Project;
  std::string Dir;
  pellora::walk::Budget Budget;
};

}  // namespace pellora::walk
