// walk::Planner turns gathered material into a spoken tour with two
// streamed model calls (the outline, then the stops), saying each piece the
// moment it is complete and grounded; whatever the model does not deliver
// is filled from the material alone. The planner keeps no state between
// calls: one planner serves many plans at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catchup/model.h"
#include "walk/outline.h"
#include "walk/records.h"

namespace pellora::walk {

// Receives each beat as it is said, one at a time, in order.
using BeatFunc = std::function<void(const Beat&)>;

class Planner {
 public:
  std::shared_ptr<catchup::Model> Model;  // none: every call fails with "no model"
  std::optional<base::LogFunc> Logf;

  // One model call; streamed when `on_chunk` is given and the model can.
  base::Result<std::string> complete(const base::Context& ctx, const std::string& system, const std::string& input,
                                     const std::string& call, const catchup::ChunkFunc& on_chunk = {}) const;
  // The tour of the material: gist, map, stops and close, each handed to
  // `emit` (may be empty) as it is said. Never fails.
  std::shared_ptr<Tour> Plan(const base::Context& ctx, const Material& m, const Budget& b, const BeatFunc& emit) const;

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (Logf) (*Logf)(format, args...);
  }
};

// A duration rounded to the millisecond, as log lines write it: "850ms".
std::string roundedMs(base::Duration d);

// The system texts of the two planning calls.
extern const char* const kOutlinePrompt;
std::string stopsPrompt(const Material& m, const Budget& b);

// The spoken gist grounded in the material's facts and units, or "".
std::string groundGist(const Material& m, std::string_view raw, int& dropped);
// The map with its markers rewritten to the tour's chapter ids, or "".
std::string groundMap(std::string_view raw, const ChapterIDs& ids, int& dropped);
// The copy of a stop that travels with its beat: its own lists, no
// definitions.
std::shared_ptr<Stop> detailCopy(const Stop& st);

}  // namespace pellora::walk
