/*
 * Keeps a log of events as JSON lines and, in memory, the briefings that are still open according
 * to it. Open reads the log, drops expired events and replays recent ones through apply; Record
 * passes each new event with an id through the same apply before appending it, so a restart
 * follows the same state rules as live use. The file is replaced only before Open hands out the
 * store, because a line appended between the read and the rename would be lost. LastOf keeps no
 * state and parses the file again on each call.
 */
#include "scorecard/scorecard.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/files.h"
#include "base/path.h"
#include "json/record.h"

namespace pellora::scorecard {

// ts and kind are written even when empty. For the optional booleans empty means unset, so a false
// is still written and stays distinct from an absent key when from_json reads the line back.
void to_json(json::Value& j, const Event& v) {
  json::Writer w(j);
  w.Always("ts", v.TS);
  w.Always("kind", v.Kind);
  w.OmitEmpty("id", v.ID);
  w.OmitEmpty("session", v.Session);
  w.OmitEmpty("via", v.Via);
  w.OmitEmpty("attending", v.Attending);
  w.OmitEmpty("devices", v.Devices);
  w.OmitEmpty("ms", v.MS);
  w.OmitEmpty("ok", v.OK);
  w.OmitEmpty("real", v.Real);
  w.OmitEmpty("detail", v.Detail);
  w.OmitEmpty("device", v.Device);
}

void from_json(json::Reader& r, Event& v) {
  r.Read("ts", v.TS);
  r.Read("kind", v.Kind);
  r.Read("id", v.ID);
  r.Read("session", v.Session);
  r.Read("via", v.Via);
  r.Read("attending", v.Attending);
  r.Read("devices", v.Devices);
  r.Read("ms", v.MS);
  r.Read("ok", v.OK);
  r.Read("real", v.Real);
  r.Read("detail", v.Detail);
  r.Read("device", v.Device);
}

base::Result<std::string> encodeEvent(const Event& ev) { return json::Encode(ev); }

Store::Store(std::string path, base::LogFunc logf, Clock clock)
    : path_(std::move(path)), logf_(std::move(logf)), now_(clock ? std::move(clock) : Clock([] { return base::Time::Now(); })) {}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, base::LogFunc logf, Clock clock) {
  std::unique_ptr<Store> s(new Store(path, std::move(logf), std::move(clock)));
  if (path.empty()) return s;
  ReadStats stats;
  auto events = Read(path, base::Time(), &stats);
  if (!events) return base::Fail(events.error());
  if (stats.overlong > 0) {
    s->logf_("scorecard: skipped %d lines longer than 1 MiB in %s", stats.overlong, path);
  }
  const base::Time now = s->now_();
  const base::Time cutoff = now.Add(-kKeepFor);
  std::vector<Event> kept;
  kept.reserve(events->size());
  for (auto& ev : *events) {
    if (!ev.TS.Before(cutoff)) kept.push_back(std::move(ev));
  }
  // Without an expired event the file is left alone, so lines that Read skipped stay in it until a
  // rewrite happens for another reason.
  if (kept.size() < events->size()) {
    const auto dropped = events->size() - kept.size();
    // A failed rewrite does not fail Open: the old file is still in place, the expired events are
    // already out of kept, and the next Open tries again.
    if (auto st = rewrite(path, kept); !st) {
      s->logf_("scorecard: dropping events older than %s: %v", kKeepFor, st.error());
    } else {
      s->logf_("scorecard: dropped %d events older than %s", dropped, kKeepFor);
    }
  }
  const base::Time window = now.Add(-kRebuildWindow);
  // Replay needs file order. A briefing made 15 days ago stays out even if it went live 13 days
  // ago, because apply ignores updates for an id it has not seen made.
  for (const auto& ev : kept) {
    if (ev.TS.Before(window) || ev.ID.empty()) continue;
    s->apply(ev);
  }
  return s;
}

// A made event starts an entry, or starts it over if the id is already there. The middle kinds
// change only State and Last, keeping Made and Session from the first event, and the three final
// kinds remove the entry. Other kinds have no effect here.
void Store::apply(const Event& ev) {
  const std::string& k = ev.Kind;
  if (k == "briefing_made") {
    open_[ev.ID] = Briefing{ev.ID, ev.Session, ev.TS, k, ev.TS};
  } else if (k == "briefing_live" || k == "briefing_retained" || k == "briefing_restored") {
    auto it = open_.find(ev.ID);
    if (it == open_.end()) return;
    it->second.State = k;
    it->second.Last = ev.TS;
  } else if (k == "briefing_heard" || k == "briefing_dismissed" || k == "briefing_lost") {
    open_.erase(ev.ID);
  }
}

void Store::Record(Store* s, Event ev) {
  if (s == nullptr || s->path_.empty()) return;
  if (ev.TS.IsZero()) ev.TS = s->now_();
  // Encoding comes first, so an event that cannot be encoded changes neither the open set nor the
  // file.
  auto line = encodeEvent(ev);
  if (!line) return;
  // One lock covers both apply and the append, so lines land in the file in the order the open set
  // saw them and a later replay ends in the same state.
  std::lock_guard lock(s->mu_);
  if (!ev.ID.empty()) s->apply(ev);
  // A line is written whole or not at all, so a full disk costs this event
  // alone and never the next one's line too.
  if (auto st = base::AppendLine(s->path_, *line, 0600); !st) {
    // This runs with mu_ held, so the log function must not call Record, Unsettled or IsOpen on
    // the same store: the mutex is not recursive.
    s->logf_("scorecard: recording %s: %v", ev.Kind, st.error());
  }
}

std::vector<Briefing> Store::Unsettled(Store* s) {
  std::vector<Briefing> out;
  if (s == nullptr) return out;
  {
    std::lock_guard lock(s->mu_);
    out.reserve(s->open_.size());
    for (const auto& [id, b] : s->open_) out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const Briefing& a, const Briefing& b) { return a.Made < b.Made; });
  return out;
}

bool Store::IsOpen(Store* s, const std::string& id) {
  if (s == nullptr) return false;
  std::lock_guard lock(s->mu_);
  return s->open_.count(id) > 0;
}

base::Time Store::LastOf(Store* s, const std::string& kind, base::Time since) {
  if (s == nullptr || s->path_.empty()) return {};
  auto events = Read(s->path_, since);
  if (!events) return {};
  base::Time last;
  // Compares every match instead of taking the last one, since callers may give Record their own
  // time and file order need not be time order.
  for (const auto& ev : *events) {
    if (ev.Kind == kind && ev.TS.After(last)) last = ev.TS;
  }
  return last;
}

std::string Store::Path(const Store* s) { return s == nullptr ? std::string() : s->path_; }

base::Result<std::vector<Event>> Read(const std::string& path, base::Time since, ReadStats* stats) {
  std::vector<Event> out;
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return out;
    return base::Fail(data.error());
  }
  std::string_view rest(*data);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      if (stats != nullptr) ++stats->overlong;
      continue;
    }
    auto ev = json::Decode<Event>(line);
    if (!ev || ev->Kind.empty()) continue;
    if (!since.IsZero() && ev->TS.Before(since)) continue;
    out.push_back(std::move(*ev));
  }
  return out;
}

base::Status rewrite(const std::string& path, const std::vector<Event>& events) {
  // The temporary file is made in the log's own directory so that the final rename stays within
  // one file system.
  auto tmp = base::CreateTemp(base::Dir(path), ".scorecard-*");
  if (!tmp) return base::Fail(tmp.error());
  auto discard = [&] {
    ::close(tmp->fd);
    (void)base::Remove(tmp->path);
  };
  std::string buf;
  buf.reserve(4096);
  auto flush = [&]() -> base::Status {
    std::string_view left(buf);
    // write may take only part of the data, so the loop goes on with what is left.
    while (!left.empty()) {
      const ssize_t n = ::write(tmp->fd, left.data(), left.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", tmp->path, errno));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    buf.clear();
    return {};
  };
  for (const auto& ev : events) {
    auto line = encodeEvent(ev);
    if (!line) continue;
    buf += *line;
    buf.push_back('\n');
    if (buf.size() >= 4096) {
      if (auto st = flush(); !st) {
        discard();
        return st;
      }
    }
  }
  if (auto st = flush(); !st) {
    discard();
    return st;
  }
  // close can report a write error that came late, so its result decides whether the new file may
  // replace the old. errno is saved first because Remove may change it, and discard is not used
  // from here on, as it would close the descriptor twice.
  if (::close(tmp->fd) != 0) {
    const int err = errno;
    (void)base::Remove(tmp->path);
    return base::Fail(base::PathError("close", tmp->path, err));
  }
  // The mode is set before the rename, so the log never appears under its real name with other
  // permissions.
  if (auto st = base::Chmod(tmp->path, 0600); !st) {
    (void)base::Remove(tmp->path);
    return base::Fail(base::Errorf("chmod: %w", st.error()));
  }
  if (auto st = base::Rename(tmp->path, path); !st) {
    (void)base::Remove(tmp->path);
    return st;
  }
  return {};
}

}  // namespace pellora::scorecard
