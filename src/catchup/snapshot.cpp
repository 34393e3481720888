/*
 * Writes an evidence item as JSON and reads it back, so the keys of the two functions must stay
 * the same.
 */
#include "catchup/snapshot.h"

#include "json/record.h"

namespace pellora::catchup {

void to_json(json::Value& j, const Evidence& v) {
  json::Writer w(j);
  w.Always("id", v.ID);
  w.Always("kind", v.Kind);
  w.Always("title", v.Title);
  // From here on an empty value leaves its key out, down to a zero time or number.
  w.OmitEmpty("detail", v.Detail);
  w.OmitEmpty("when", v.When);
  w.OmitEmpty("url", v.URL);
  w.OmitEmpty("number", v.Number);
}

void from_json(json::Reader& r, Evidence& v) {
  r.Read("id", v.ID);
  r.Read("kind", v.Kind);
  r.Read("title", v.Title);
  r.Read("detail", v.Detail);
  r.Read("when", v.When);
  r.Read("url", v.URL);
  r.Read("number", v.Number);
}

}  // namespace pellora::catchup
