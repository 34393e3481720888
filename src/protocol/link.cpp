#include "protocol/link.h"

#include "json/record.h"

namespace pellora::protocol {

void to_json(json::Value& j, const LinkFrame& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.OmitEmpty("host", v.host);
  w.OmitEmpty("version", v.version);
  w.OmitEmpty("roots", v.roots);
  w.OmitEmpty("offsets", v.offsets);
  w.OmitEmpty("root", v.root);
  w.OmitEmpty("path", v.path);
  w.OmitEmpty("offset", v.offset);
  w.OmitEmpty("reset", v.reset);
  w.OmitEmpty("partial", v.partial);
  w.OmitEmpty("mod_time", v.mod_time);
  w.OmitEmpty("data", v.data);
  w.OmitEmpty("cwd", v.cwd);
  w.OmitEmpty("project", v.project);
  w.OmitEmpty("pids", v.pids);
  w.OmitEmpty("id", v.id);
  w.OmitEmpty("method", v.method);
  w.OmitEmpty("url", v.url);
  w.OmitEmpty("header", v.header);
  w.OmitEmpty("body", v.body);
  w.OmitEmpty("status", v.status);
  w.OmitEmpty("style_text", v.style_text);
  w.OmitEmpty("style_enabled", v.style_enabled);
  w.OmitEmpty("style_projects", v.style_projects);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.OmitEmpty("since", v.since);
  w.OmitEmpty("facts", v.facts);
  w.OmitEmpty("sessions", v.sessions);
  w.OmitEmpty("desk", v.desk);
}

void from_json(json::Reader& r, LinkFrame& v) {
  r.Read("type", v.type);
  r.Read("host", v.host);
  r.Read("version", v.version);
  r.Read("roots", v.roots);
  r.Read("offsets", v.offsets);
  r.Read("root", v.root);
  r.Read("path", v.path);
  r.Read("offset", v.offset);
  r.Read("reset", v.reset);
  r.Read("partial", v.partial);
  r.Read("mod_time", v.mod_time);
  r.Read("data", v.data);
  r.Read("cwd", v.cwd);
  r.Read("project", v.project);
  r.Read("pids", v.pids);
  r.Read("id", v.id);
  r.Read("method", v.method);
  r.Read("url", v.url);
  r.Read("header", v.header);
  r.Read("body", v.body);
  r.Read("status", v.status);
  r.Read("style_text", v.style_text);
  r.Read("style_enabled", v.style_enabled);
  r.Read("style_projects", v.style_projects);
  r.Read("claude_pid", v.claude_pid);
  r.Read("since", v.since);
  r.Read("facts", v.facts);
  r.Read("sessions", v.sessions);
  r.Read("desk", v.desk);
}

}  // namespace pellora::protocol
