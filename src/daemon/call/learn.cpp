// The list of things to learn: learn.json, read once on first use and
// written whole after each change; the ordered views, the apps' selection
// and its broadcast.
#include "daemon/call/learn.h"

#include <algorithm>

#include "base/files.h"
#include "base/path.h"
#include "config/config.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr std::string_view kLearnFile = "learn.json";
// Caps what one broadcast carries; the saved list is not limited by it.
constexpr std::size_t kLearnWireMost = 30;
// How long an approved entry stays in the apps' selection after the decision: three days.
constexpr base::Duration kLearnApprovedShown = base::hours(72);

std::string learnPath(const Daemon& d) { return base::Join(d.cfg.StateDir, kLearnFile); }

// The entries of learn.json's text; an error when it is not JSON or does
// not fit the format. Null records and records without an id are dropped.
base::Result<learnEntries> learnDecodeFile(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go value of type daemon.learnFile",
                                   json::detail::KindName(*parsed)));
  }
  learnEntries out;
  auto it = parsed->find("entries");
  // A missing or null "entries" is an empty list, not an error.
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go struct field learnFile.entries",
                                   json::detail::KindName(*it)));
  }
  for (const auto& item : *it) {
    if (item.is_null()) continue;
    auto entry = json::DecodeValue<protocol::LearnEntry>(item);
    // One entry that does not fit fails the whole file, so learnLoad sets the file aside instead
    // of saving a list with that entry missing.
    if (!entry) return base::Fail(entry.error());
    if (entry->id.empty()) continue;
    entry->filing = false;  // a filing cut off by a restart is not in progress
    out.push_back(std::make_shared<protocol::LearnEntry>(std::move(*entry)));
  }
  return out;
}

// Go's MarshalIndent with one space a level, from the two-space form: JSON
// strings never hold a raw line break, so each line's leading blanks are
// its indentation alone.
std::string oneSpaceIndent(std::string_view twoSpaces) {
  std::string out;
  out.reserve(twoSpaces.size());
  bool lineStart = true;
  std::size_t blanks = 0;
  for (char c : twoSpaces) {
    // Only blanks at the start of a line are counted; those inside it are copied as they are. Four
    // leading blanks become two.
    if (lineStart && c == ' ') {
      ++blanks;
      continue;
    }
    if (lineStart) {
      out.append(blanks / 2, ' ');
      blanks = 0;
      lineStart = false;
    }
    out.push_back(c);
    if (c == '\n') lineStart = true;
  }
  return out;
}

}  // namespace

learnState& Daemon::learn() { return *learning; }

// Must be called with st.mu held, before the entries are used. A missing file is an empty list. A
// file that cannot be read, or is broken and cannot be moved, also leaves the list empty but sets
// `unsaveable`.
void learnLoad(Daemon& d, learnState& st) {
  if (st.loaded) return;
  // Set before the read, so a failure is logged once and not tried again on every use.
  st.loaded = true;
  std::string path = learnPath(d);
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrorKind::kNotFound)) return;
    d.logf("learn: cannot read %s: %v", kLearnFile, text.error());
    st.unsaveable = base::Sprintf("%s could not be read (%v), so it is not written over", kLearnFile, text.error());
    return;
  }
  auto entries = learnDecodeFile(*text);
  if (entries) {
    st.entries = std::move(*entries);
    return;
  }
  // The broken file is kept under a name with the local time. Once it is moved, `unsaveable` stays
  // empty and the next save starts a new learn.json.
  std::string moved = path + ".bad-" + st.now().Local().Format("20060102-150405");
  if (auto mv = base::Rename(path, moved); !mv) {
    d.logf("learn: %s is not valid JSON (%v) and cannot be moved aside: %v; it is kept and not written over",
           kLearnFile, entries.error(), mv.error());
    st.unsaveable = base::Sprintf("%s is not valid JSON and could not be moved aside, so it is not written over",
                                  kLearnFile);
    return;
  }
  d.logf("learn: %s is not valid JSON (%v); moved it to %s and started an empty list", kLearnFile, entries.error(),
         moved);
}

// Takes no lock: the caller holds st.mu so the entries stay still while they are written. On an
// error the change remains in memory.
base::Status learnSave(Daemon& d, learnState& st) {
  if (!st.unsaveable.empty()) return base::Fail(st.unsaveable);
  json::Value entries = json::Value::array();
  for (const auto& e : st.entries) entries.push_back(json::ToValue(*e));
  json::Value file = json::Value::object();
  file["entries"] = std::move(entries);
  file["version"] = 1;
  auto text = json::Marshal(file, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  // Mode 0600 lets only the daemon's own account read the file, which holds the user's words.
  return config::WriteFileAtomic(learnPath(d), oneSpaceIndent(*text), 0600);
}

void learnSort(std::vector<protocol::LearnEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const protocol::LearnEntry& a, const protocol::LearnEntry& b) {
    // The most asked for comes first, then the most recent: a count of 3 goes before a count of 1,
    // whatever their times. Full ties keep their order.
    if (a.count != b.count) return a.count > b.count;
    return a.last_at.After(b.last_at);
  });
}

std::vector<protocol::LearnEntry> Daemon::learnList(std::initializer_list<std::string_view> states) {
  std::vector<protocol::LearnEntry> out;
  if (states.size() == 0) return out;
  {
    learnState& st = learn();
    std::lock_guard lock(st.mu);
    learnLoad(*this, st);
    for (const auto& e : st.entries) {
      // Entries are copied under the lock, so sorting and using them afterwards needs none.
      if (std::find(states.begin(), states.end(), e->state) != states.end()) out.push_back(*e);
    }
  }
  learnSort(out);
  return out;
}

std::vector<protocol::LearnEntry> learnWireFrom(std::vector<protocol::LearnEntry> pending,
                                                std::vector<protocol::LearnEntry> approved, base::Time now) {
  std::vector<protocol::LearnEntry> out = std::move(pending);
  for (auto& e : approved) {
    // Exactly 72 hours is already too old, and an entry without a decision time is left out.
    if (!e.decided_at.IsZero() && now.Sub(e.decided_at) < kLearnApprovedShown) out.push_back(std::move(e));
  }
  // The cut takes from the end, so approved entries go first: 28 pending and 5 approved leave 28
  // and 2.
  if (out.size() > kLearnWireMost) out.resize(kLearnWireMost);
  return out;
}

std::vector<protocol::LearnEntry> Daemon::learnWire() {
  return learnWireFrom(learnList({"pending"}), learnList({"approved"}), learn().now());
}

// Must be called without st.mu held, because learnList locks it. Without a hub there is nobody to
// tell.
void Daemon::learnChanged() {
  if (!hub) return;
  protocol::Learn message;
  message.entries = learnWire();
  // Counted from the entries in the message, after the cut, so the number matches what the apps
  // receive and never passes 30.
  message.pending = static_cast<int>(std::count_if(message.entries.begin(), message.entries.end(),
                                                   [](const protocol::LearnEntry& e) { return e.state == "pending"; }));
  hub->broadcast(json::ToValue(message));
}

}  // namespace pellora::daemon
