// backlog::Store: the briefings that nobody heard, kept in memory in the
// store's own order (briefings that need the user's input first, each group
// in order of arrival, a restored briefing at the very front) and saved
// whole to backlog.json after every change, so that they survive a restart.
// Records are bounded by age on most accesses and by count when one is
// added and at load. Thread-safe: one lock serialises every operation, the
// file write included; every read hands out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/backlog.h"

namespace pellora::backlog {

// The limits backlog::New puts in place of a maximum age or count that is
// not positive.
inline constexpr base::Duration kDefaultMaxAge = base::hours(12);
inline constexpr std::int64_t kDefaultMaxItems = 50;

// The time the store prunes against; tests fix it.
using Clock = std::function<base::Time()>;

class Store;

// A store persisted at `path` (empty: in memory only, never touching the
// disk), loaded from the file when there is one: pruned by age, then cut to
// its first `max_items` records. A missing file is an empty store; any other
// read failure or malformed content fails with "loading backlog from %s: %w".
base::Result<std::unique_ptr<Store>> New(const std::string& path, base::Duration max_age, std::int64_t max_items,
                                         Clock clock = nullptr);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Prunes by age, stamps a record without a time with now, places it (a
  // needs-input record behind the needs-input records at the front, any
  // other at the end; ids are not looked up), drops records past the count
  // limit (the oldest digested, else the oldest not needing input, else the
  // oldest; never the new record) and saves. The change stays in memory when the save fails.
  base::Status Enqueue(protocol::BacklogItem item);
  // Prunes by age and takes out the first record that is not digested, or
  // the first with `id` whatever its flag; saves. A failed save is not
  // reported: the record stays taken out.
  std::optional<protocol::BacklogItem> PopNext();
  std::optional<protocol::BacklogItem> PopID(const std::string& id);

  // After pruning by age (in memory): copies of the records not digested,
  // of every record, and the number not digested, in store order.
  std::vector<protocol::BacklogItem> Waiting();
  std::vector<protocol::BacklogItem> Items();
  std::size_t Count();

  // Sets or clears `digested` on every record whose id is listed; saves
  // only when a record changed.
  base::Status MarkDigested(std::span<const std::string> ids);
  base::Status UnmarkDigested(std::span<const std::string> ids);
  // Puts the record back at the very front unless a record with its id is
  // stored (then nothing changes); neither ages nor counts are enforced.
  base::Status Restore(protocol::BacklogItem item);
  // Applies `change` to the first record with `id`, under the lock, and
  // saves even when nothing changed. False when no record has the id (and
  // nothing is written); an error means the record was changed in memory
  // but the save failed. `change` must not call the store.
  base::Result<bool> Update(const std::string& id, const std::function<void(protocol::BacklogItem&)>& change);
  // Update that replaces the record's scene and answer options.
  base::Result<bool> Attach(const std::string& id, json::Value scene, std::vector<protocol::BriefingOption> options);
  // Removes every record and saves.
  base::Status Clear();

 private:
  friend base::Result<std::unique_ptr<Store>> New(const std::string&, base::Duration, std::int64_t, Clock);
  Store(std::string path, base::Duration max_age, std::int64_t max_items, Clock clock);

  base::Status load();
  void pruneLocked(base::Time now);
  // Removes one record for the count limit, never `kept`.
  std::size_t dropOneLocked(std::optional<std::size_t> kept);  // the index removed
  std::optional<protocol::BacklogItem> popLocked(const std::function<bool(const protocol::BacklogItem&)>& match);
  base::Status setDigested(std::span<const std::string> ids, bool digested);
  base::Status saveLocked() const;

  std::mutex mu;  // guards items; held through every operation, saving included
  const std::string path;
  const base::Duration maxAge;
  const std::int64_t maxItems;
  const Clock now;
  std::vector<protocol::BacklogItem> items;
};

}  // namespace pellora::backlog
