/*
 * Converts the hello frame to and from JSON and makes copies of it with a ranked backlog. Members
 * up to server_time are written even when empty; those after it only when they hold something.
 */
#include "protocol/hello.h"

#include "json/record.h"

namespace pellora::protocol {

// Replaces the backlog, never adds to it, and leaves this hello untouched, so one base can serve
// several calls.
Hello Hello::WithBacklog(std::span<const BacklogItem> items) const {
  Hello copy = *this;
  copy.backlog = RankBacklog(items);
  return copy;
}

void to_json(json::Value& j, const Hello& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("protocol_version", v.protocol_version);
  w.Always("daemon_version", v.daemon_version);
  w.Always("engine", v.engine);
  w.Always("sessions", v.sessions);
  w.Always("backlog", v.backlog);
  w.Always("server_time", v.server_time);
  w.OmitEmpty("pellora", v.pellora);
  w.OmitEmpty("hosts", v.hosts);
  w.OmitEmpty("features", v.features);
  w.OmitEmpty("learn", v.learn);
  // The optional matters here: a present false is written, and only nullopt leaves the key out.
  w.OmitEmpty("conversation_mode", v.conversation_mode);
  w.OmitEmpty("pairing", v.pairing);
}

void from_json(json::Reader& r, Hello& v) {
  r.Read("type", v.type);
  r.Read("protocol_version", v.protocol_version);
  r.Read("daemon_version", v.daemon_version);
  r.Read("engine", v.engine);
  r.Read("sessions", v.sessions);
  r.Read("backlog", v.backlog);
  r.Read("server_time", v.server_time);
  r.Read("pellora", v.pellora);
  r.Read("hosts", v.hosts);
  r.Read("features", v.features);
  r.Read("learn", v.learn);
  r.Read("conversation_mode", v.conversation_mode);
  r.Read("pairing", v.pairing);
}

}  // namespace pellora::protocol
