/*
 * Turns a listening budget into a number of stops, builds a subject's cache key, and maps both
 * types to and from JSON. The key and the JSON form choose their fields separately, so a new field
 * of Subject has to be considered in each.
 */
#include "walk/subject.h"

#include <algorithm>

#include "json/record.h"
#include "walk/text.h"

namespace pellora::walk {

bool Kind::Review() const { return value == "pr" || value == "branch" || value == "session"; }

int Budget::Stops() const {
  const int seconds = Seconds <= 0 ? DefaultBudget : Seconds;
  // Integer division drops the rest: 85 seconds gives 65 / 22 = 2 stops, 86 gives 66 / 22 = 3.
  // Below 20 the value isn't positive, and the clamp lifts it to 2.
  return std::clamp((seconds - 20) / 22, 2, 8);
}

void to_json(json::Value& j, const Budget& v) {
  json::Writer w(j);
  w.Always("seconds", v.Seconds);
}

void from_json(json::Reader& r, Budget& v) { r.Read("seconds", v.Seconds); }

std::string Subject::Key() const {
  const char nul = '\0';
  std::string key = Kind.value + nul + Dir + nul + Repo;
  const std::string_view k = Kind.value;
  if (k == "pr") {
    // The std::string matters: a char plus a bare literal would be pointer arithmetic, and the
    // separator would be lost.
    key += nul + std::string("#") + std::to_string(Number);
  } else if (k == "file") {
    key += nul + Path;
  } else if (k == "flow") {
    // Normalizing lets questions that differ only in case, spacing or a closing question mark
    // share a key.
    key += nul + normalize(Question);
  } else if (k == "branch") {
    key += nul + Branch;
  } else if (k == "symbol") {
    key += nul + Path + ":" + Symbol;
  } else if (k == "session") {
    // The time is written to the second, so two sessions that differ by less share a key.
    key += nul + SessionID + nul + Since.Format("2006-01-02T15:04:05Z07:00");
  }
  return key;
}

// Kind, project and name are written even when empty; the others drop out when empty or zero.
void to_json(json::Value& j, const Subject& v) {
  json::Writer w(j);
  w.Always("kind", v.Kind.value);
  w.Always("project", v.Project);
  w.OmitEmpty("dir", v.Dir);
  w.OmitEmpty("repo", v.Repo);
  w.OmitEmpty("number", v.Number);
  w.OmitEmpty("branch", v.Branch);
  w.OmitEmpty("path", v.Path);
  w.OmitEmpty("symbol", v.Symbol);
  w.OmitEmpty("line", v.Line);
  w.OmitEmpty("question", v.Question);
  w.OmitEmpty("session_id", v.SessionID);
  w.OmitEmpty("since", v.Since);
  w.Always("name", v.Name);
}

void from_json(json::Reader& r, Subject& v) {
  r.Read("kind", v.Kind.value);
  r.Read("project", v.Project);
  r.Read("dir", v.Dir);
  r.Read("repo", v.Repo);
  r.Read("number", v.Number);
  r.Read("branch", v.Branch);
  r.Read("path", v.Path);
  r.Read("symbol", v.Symbol);
  r.Read("line", v.Line);
  r.Read("question", v.Question);
  r.Read("session_id", v.SessionID);
  r.Read("since", v.Since);
  r.Read("name", v.Name);
}

}  // namespace pellora::walk
