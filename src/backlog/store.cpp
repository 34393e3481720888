/*
 * Holds the records in one vector behind one mutex; operations that change it edit the vector
 * first and then rewrite the whole file through saveLocked. New loads and bounds the file before
 * handing the store out. The helpers ending in Locked expect the caller to hold the mutex, which
 * is not recursive, so a method holding it must not call a public one. Pruning during a read
 * changes memory only, and the file catches up at the next save.
 */
#include "backlog/store.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "json/record.h"

namespace pellora::backlog {

using protocol::BacklogItem;

base::Result<std::unique_ptr<Store>> New(const std::string& path, base::Duration max_age, std::int64_t max_items,
                                         Clock clock) {
  if (max_age <= base::Duration::zero()) max_age = kDefaultMaxAge;
  if (max_items <= 0) max_items = kDefaultMaxItems;
  if (!clock) clock = base::Time::Now;
  // The constructor is private and New is a friend, so the object is made here with new;
  // make_unique could not reach it.
  std::unique_ptr<Store> store(new Store(path, max_age, max_items, std::move(clock)));
  if (!path.empty()) {
    // Stopping here also protects a file that could not be read or parsed: a store opened empty
    // would overwrite it at its first save.
    if (auto loaded = store->load(); !loaded) {
      return base::Fail(base::Errorf("loading backlog from %s: %w", path, loaded.error()));
    }
  }
  return store;
}

Store::Store(std::string path, base::Duration max_age, std::int64_t max_items, Clock clock)
    : path(std::move(path)), maxAge(max_age), maxItems(max_items), now(std::move(clock)) {}

base::Status Store::load() {
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return {};
    return base::Fail(data.error());
  }
  auto parsed = json::Decode<std::vector<BacklogItem>>(*data);
  if (!parsed) return base::Fail(base::Errorf("parsing %s: %w", path, parsed.error()));

  std::lock_guard lock(mu);
  // Replaced only once the whole file has parsed, so a failure never leaves half a list.
  items = std::move(*parsed);
  // Age comes before count, so an expired record never costs a live one its place. Nothing is
  // saved here.
  pruneLocked(now());
  // A file over the limit loses records in the same order as a full store.
  while (std::cmp_greater(items.size(), maxItems)) dropOneLocked(std::nullopt);
  return {};
}

void Store::pruneLocked(base::Time t) {
  // The comparison is strict: with a limit of 12 hours and the time at 12:00, a record from 00:00
  // goes and one a nanosecond later stays. Records without a time go as well, which is why Enqueue
  // stamps them before inserting.
  const base::Time cutoff = t.Add(-maxAge);
  std::erase_if(items, [&](const BacklogItem& item) { return item.ts.IsZero() || !item.ts.After(cutoff); });
}

std::size_t Store::dropOneLocked(std::optional<std::size_t> kept) {
  // The oldest qualifying record goes: the earliest time stamp, the first in
  // store order among equal ones. `kept` (the record just added) never goes.
  auto drop_oldest = [&](auto&& qualifies) -> std::optional<std::size_t> {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // When `kept` is empty it equals no index, so every record is a candidate, as during load.
      if (i == kept || !qualifies(items[i])) continue;
      if (!oldest || items[i].ts.Before(items[*oldest].ts)) oldest = i;
    }
    if (oldest) items.erase(items.begin() + static_cast<std::ptrdiff_t>(*oldest));
    return oldest;
  };
  // Each pass runs only if the one before found nothing. An old record that needs input therefore
  // outlives a younger one that does not, and goes only when nothing else but the new record is
  // left.
  if (auto at = drop_oldest([](const BacklogItem& item) { return item.digested; })) return *at;
  if (auto at = drop_oldest([](const BacklogItem& item) { return !item.needs_input; })) return *at;
  if (auto at = drop_oldest([](const BacklogItem&) { return true; })) return *at;
  items.erase(items.begin());
  return 0;
}

base::Status Store::Enqueue(BacklogItem item) {
  std::lock_guard lock(mu);
  // One reading of the clock serves the prune, the stamp and the age check, so a record stamped
  // here cannot be refused as too old.
  const base::Time t = now();
  pruneLocked(t);
  if (item.ts.IsZero()) item.ts = t;
  // A record the next prune would take out at once is refused (kInvalid),
  // nothing changed: the caller then makes nothing for it.
  if (!item.ts.After(t.Add(-maxAge))) {
    return base::Fail(base::Sprintf("it dates from %s, past the backlog's age limit of %s", item.ts.FormatRFC3339Nano(),
                                    maxAge),
                      base::ErrorKind::kInvalid);
  }
  auto at = items.end();
  if (item.needs_input) {
    // The place is before the first record that needs no input: N goes between A (needs input) and
    // B (does not). If there is no such record, it is the end.
    at = std::find_if(items.begin(), items.end(), [](const BacklogItem& stored) { return !stored.needs_input; });
  }
  // Taken before the insert, which invalidates the iterator.
  std::size_t index = static_cast<std::size_t>(at - items.begin());
  items.insert(at, std::move(item));
  while (std::cmp_greater(items.size(), maxItems)) {
    // Removing a record in front of the new one moves it down by one. With a limit of 3 and the
    // new record at index 3, dropping index 0 leaves it at 2, and the next round must protect that
    // index.
    if (dropOneLocked(index) < index) --index;
  }
  return saveLocked();
}

std::optional<BacklogItem> Store::popLocked(const std::function<bool(const BacklogItem&)>& match) {
  // Pruning first keeps an expired record from being handed out.
  pruneLocked(now());
  auto found = std::find_if(items.begin(), items.end(), match);
  // Nothing is saved on a miss, even if the prune removed records.
  if (found == items.end()) return std::nullopt;
  BacklogItem item = std::move(*found);
  items.erase(found);
  // The record is out either way; a failed save reaches the file with the next one.
  static_cast<void>(saveLocked());
  return item;
}

std::optional<BacklogItem> Store::PopNext() {
  std::lock_guard lock(mu);
  return popLocked([](const BacklogItem& item) { return !item.digested; });
}

std::optional<BacklogItem> Store::PopID(const std::string& id) {
  std::lock_guard lock(mu);
  return popLocked([&](const BacklogItem& item) { return item.id == id; });
}

std::vector<BacklogItem> Store::Waiting() {
  std::lock_guard lock(mu);
  pruneLocked(now());
  std::vector<BacklogItem> waiting;
  std::copy_if(items.begin(), items.end(), std::back_inserter(waiting),
               [](const BacklogItem& item) { return !item.digested; });
  return waiting;
}

std::vector<BacklogItem> Store::Items() {
  std::lock_guard lock(mu);
  pruneLocked(now());
  // The copy is complete before the lock is released.
  return items;
}

std::size_t Store::Count() {
  std::lock_guard lock(mu);
  pruneLocked(now());
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const BacklogItem& item) { return !item.digested; }));
}

base::Status Store::MarkDigested(std::span<const std::string> ids) { return setDigested(ids, true); }

base::Status Store::UnmarkDigested(std::span<const std::string> ids) { return setDigested(ids, false); }

base::Status Store::setDigested(std::span<const std::string> ids, bool digested) {
  if (ids.empty()) return {};
  std::lock_guard lock(mu);
  bool changed = false;
  for (BacklogItem& item : items) {
    // Flags that already have the wanted value are skipped, so repeating a call writes nothing.
    // The loop does not stop at the first match: records sharing an id all change. Unknown ids are
    // ignored.
    if (item.digested == digested || std::find(ids.begin(), ids.end(), item.id) == ids.end()) continue;
    item.digested = digested;
    changed = true;
  }
  return changed ? saveLocked() : base::Status();
}

base::Status Store::Restore(BacklogItem item) {
  std::lock_guard lock(mu);
  if (std::any_of(items.begin(), items.end(), [&](const BacklogItem& stored) { return stored.id == item.id; })) {
    return {};
  }
  // A restored record past the age limit stays only until the next operation that prunes.
  items.insert(items.begin(), std::move(item));
  return saveLocked();
}

base::Result<bool> Store::Update(const std::string& id, const std::function<void(BacklogItem&)>& change) {
  std::lock_guard lock(mu);
  auto found = std::find_if(items.begin(), items.end(), [&](const BacklogItem& item) { return item.id == id; });
  if (found == items.end()) return false;
  change(*found);
  if (auto saved = saveLocked(); !saved) return base::Fail(saved.error());
  return true;
}

base::Result<bool> Store::Attach(const std::string& id, json::Value scene,
                                 std::vector<protocol::BriefingOption> options) {
  // Update runs the function before it returns, so capturing the parameters by reference is sound.
  // Without a matching record it never runs.
  return Update(id, [&](BacklogItem& item) {
    item.scene = std::move(scene);
    item.options = std::move(options);
  });
}

base::Status Store::Clear() {
  std::lock_guard lock(mu);
  items.clear();
  return saveLocked();
}

base::Status Store::saveLocked() const {
  if (path.empty()) return {};
  // The first save may find no directory yet, so it is made before the file.
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  // Encoded in full before the file is touched, so a failed encoding leaves the saved file as it
  // was.
  auto encoded = json::Encode(items, json::Indent::kTwoSpaces);
  if (!encoded) return base::Fail(encoded.error());
  encoded->push_back('\n');
  return config::WriteFileAtomic(path, *encoded, 0600);
}

}  // namespace pellora::backlog
