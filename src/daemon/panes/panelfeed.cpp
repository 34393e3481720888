#include "daemon/panes/panelfeed.h"

#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/time.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr mode_t kPanelFileMode = 0600;

void keepNewest(std::vector<panelRecord>& records) {
  if (records.size() > kPanelRecordsKept) {
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kPanelRecordsKept));
  }
}

}  // namespace

void to_json(json::Value& j, const panelRecord& v) {
  json::Writer w(j);
  w.Always("session_id", v.SessionID);
  w.Always("entry", v.Entry);
}

void from_json(json::Reader& r, panelRecord& v) {
  r.Read("session_id", v.SessionID);
  r.Read("entry", v.Entry);
}

std::unique_ptr<panelFeed> openPanelFeed(std::string path, base::LogFunc logf) {
  auto feed = std::make_unique<panelFeed>(std::move(path), std::move(logf));
  if (feed->path.empty()) return feed;
  auto content = base::ReadFile(feed->path);
  if (!content) {
    if (!content.error().Is(base::ErrorKind::kNotFound)) {
      feed->logf("panel feed: reading %s: %v", feed->path, content.error());
    }
    return feed;
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() >= kPanelLineMax) {
      feed->logf("panel feed: stopped reading %s early: %v", feed->path, base::Error("bufio.Scanner: token too long"));
      break;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto record = json::Decode<panelRecord>(line);
    if (!record || record->SessionID.empty()) continue;
    feed->records.push_back(std::move(*record));
    ++feed->lines;
  }
  keepNewest(feed->records);
  return feed;
}

std::string panelFeed::nextID() {
  std::lock_guard lock(mu);
  ++seq;
  return base::Sprintf("panel-%d-%d", base::Time::Now().UnixNano(), seq);
}

void panelFeed::add(const std::string& session_id, const protocol::FeedEntry& entry) {
  std::lock_guard lock(mu);
  records.push_back(panelRecord{session_id, entry});
  keepNewest(records);
  if (path.empty()) return;
  if (lines >= kPanelCompactLines && rewriteLocked()) return;
  auto encoded = json::Encode(records.back());
  if (!encoded) return;
  if (auto wrote = base::AppendLine(path, *encoded, kPanelFileMode); !wrote) {
    logf("panel feed: writing %s: %v", path, wrote.error());
    return;
  }
  ++lines;
}

bool panelFeed::rewriteLocked() {
  std::string text;
  for (const auto& record : records) {
    auto encoded = json::Encode(record);
    if (!encoded) continue;
    text += *encoded;
    text += '\n';
  }
  const std::string tmp = path + ".tmp";
  if (auto wrote = base::WriteFile(tmp, text, kPanelFileMode); !wrote) {
    logf("panel feed: compacting %s: %v", path, wrote.error());
    return false;
  }
  if (auto renamed = base::Rename(tmp, path); !renamed) {
    (void)base::Remove(tmp);
    logf("panel feed: compacting %s: %v", path, renamed.error());
    return false;
  }
  lines = records.size();
  return true;
}

std::vector<protocol::FeedEntry> panelFeed::of(const std::string& session_id) {
  std::lock_guard lock(mu);
  std::vector<protocol::FeedEntry> out;
  for (const auto& record : records) {
    if (record.SessionID == session_id) out.push_back(record.Entry);
  }
  return out;
}

std::vector<protocol::FeedEntry> mergePanels(std::vector<protocol::FeedEntry> history,
                                             const std::vector<protocol::FeedEntry>& extra) {
  if (extra.empty()) return history;
  std::set<std::string> keys;
  for (const auto& e : history) keys.insert(e.key);
  std::vector<protocol::FeedEntry> out;
  out.reserve(history.size() + extra.size());
  std::size_t at = 0;
  for (const auto& e : extra) {
    if (keys.contains(e.key)) continue;
    if (!history.empty() && e.ts.Before(history.front().ts)) continue;
    while (at < history.size() && !history[at].ts.After(e.ts)) out.push_back(std::move(history[at++]));
    out.push_back(e);
  }
  while (at < history.size()) out.push_back(std::move(history[at++]));
  return out;
}

}  // namespace pellora::daemon
