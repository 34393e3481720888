// scorecard::Store: the scorecard's event log, scorecard.jsonl, one JSON
// object a line, appended as the daemon records how well it served the user
// (what became of each briefing, waits on the user, the app's reports and
// timings, slash commands, session starts, interruptions), and the set of
// open briefings (made, and not yet heard, dismissed or lost) from which the
// watcher finds lost ones. Read, Summarize and Render (summary.h) read the
// file without a store. Every Store method accepts a null store and then does
// nothing. Thread-safe: the store's mutex serialises Record, Unsettled and
// IsOpen; LastOf and Read read the file without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "json/fwd.h"

namespace pellora::scorecard {

// One event, one line of the log; members are written in this order.
struct Event {
  base::Time TS;
  std::string Kind;
  std::string ID;
  std::string Session;
  std::string Via;
  std::optional<bool> Attending;
  std::int64_t Devices = 0;
  std::int64_t MS = 0;
  std::optional<bool> OK;
  std::optional<bool> Real;
  std::string Detail;
  std::string Device;
};
void to_json(json::Value& j, const Event& v);
void from_json(json::Reader& r, Event& v);

// One open briefing, in memory only.
struct Briefing {
  std::string ID;
  std::string Session;
  base::Time Made;
  std::string State;  // "briefing_made", "briefing_live", "briefing_retained" or "briefing_restored"
  base::Time Last;
};

// Events older than this are dropped when a store opens.
inline constexpr base::Duration kKeepFor = std::chrono::hours(400 * 24);
// The open briefings are rebuilt from the events of this window.
inline constexpr base::Duration kRebuildWindow = std::chrono::hours(14 * 24);
// A line longer than this is skipped by readers.
inline constexpr std::size_t kMaxLine = 1 << 20;

class Store {
 public:
  using Clock = std::function<base::Time()>;

  // Opens the log at `path`: drops events older than 400 days (rewriting
  // the file through a renamed ".scorecard-*" file) and rebuilds the open
  // briefings of the last 14 days. An empty path gives a store that records
  // nothing. `clock` defaults to the local current time.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   base::LogFunc logf = base::LogFunc(base::LogFunc::Sink{}),
                                                   Clock clock = nullptr);

  // Stamps a zero time with the clock, applies the event to the open set,
  // then appends one line; failures are logged.
  static void Record(Store* s, Event ev);
  // Copies of the open briefings, earliest made first.
  static std::vector<Briefing> Unsettled(Store* s);
  static bool IsOpen(Store* s, const std::string& id);
  // The latest time stamp of an event of `kind` at or after `since`; zero
  // when there is none or the file cannot be read.
  static base::Time LastOf(Store* s, const std::string& kind, base::Time since);
  static std::string Path(const Store* s);

  void Record(Event ev) { Record(this, std::move(ev)); }
  std::vector<Briefing> Unsettled() { return Unsettled(this); }
  bool IsOpen(const std::string& id) { return IsOpen(this, id); }
  base::Time LastOf(const std::string& kind, base::Time since) { return LastOf(this, kind, since); }
  const std::string& Path() const { return path_; }
  base::Time Now() const { return now_(); }

 private:
  Store(std::string path, base::LogFunc logf, Clock clock);
  void apply(const Event& ev);  // under mu_, or before the store is shared

  std::mutex mu_;
  const std::string path_;
  const base::LogFunc logf_;
  std::map<std::string, Briefing> open_;
  const Clock now_;
};

// What Read found besides the events.
struct ReadStats {
  std::int64_t overlong = 0;  // lines over kMaxLine, skipped
};

// Every event of the file in file order, or with a non-zero `since` those at
// or after it. A missing file is no events and no error; lines that do not
// decode, have no kind or are longer than 1 MiB are skipped.
base::Result<std::vector<Event>> Read(const std::string& path, base::Time since, ReadStats* stats = nullptr);

// Replaces the file with exactly these events (internal to the package,
// declared for its tests).
base::Status rewrite(const std::string& path, const std::vector<Event>& events);

// The JSON line of one event, without the line break.
base::Result<std::string> encodeEvent(const Event& ev);

}  // namespace pellora::scorecard
