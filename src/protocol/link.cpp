/*
 * Turns a link frame into a JSON object and back, and works out the encoded size of a frame
 * without producing its base64 text. Encoding and measuring share one member list, so they agree
 * on what is written and in which order; measuring switches the two payloads off and adds their
 * length by arithmetic.
 */
#include "protocol/link.h"

#include "json/record.h"

namespace pellora::protocol {

namespace {

// The frame's members; without `payloads`, `data` and `body` are left out.
void writeMembers(json::Value& j, const LinkFrame& v, bool payloads) {
  // Having the same const type as v.data lets the conditionals below yield a reference, so picking
  // a large payload does not copy it.
  static const std::vector<std::uint8_t> none;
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
  w.OmitEmpty("data", payloads ? v.data : none);
  w.OmitEmpty("cwd", v.cwd);
  w.OmitEmpty("project", v.project);
  w.OmitEmpty("pids", v.pids);
  w.OmitEmpty("id", v.id);
  w.OmitEmpty("method", v.method);
  w.OmitEmpty("url", v.url);
  w.OmitEmpty("header", v.header);
  w.OmitEmpty("body", payloads ? v.body : none);
  w.OmitEmpty("status", v.status);
  w.OmitEmpty("style_text", v.style_text);
  // An optional is empty only when unset, so a false is still written.
  w.OmitEmpty("style_enabled", v.style_enabled);
  w.OmitEmpty("style_projects", v.style_projects);
  w.OmitEmpty("claude_pid", v.claude_pid);
  w.OmitEmpty("since", v.since);
  w.OmitEmpty("facts", v.facts);
  w.OmitEmpty("sessions", v.sessions);
  w.OmitEmpty("desk", v.desk);
}

// The length of a payload member as encoded: `,"data":"` or `,"body":"`,
// the base64 text and the closing quote. "type" always comes first, so the
// comma is always there.
std::size_t payloadLength(std::size_t bytes) { return bytes == 0 ? 0 : 10 + (bytes + 2) / 3 * 4; }

}  // namespace

void to_json(json::Value& j, const LinkFrame& v) { writeMembers(j, v, true); }

base::Result<std::size_t> EncodedLength(const LinkFrame& f, std::size_t body_to_come) {
  json::Value j;
  writeMembers(j, f, false);
  auto rest = json::Marshal(j);
  // Encoding the small members can fail, and then there is no length to give.
  if (!rest) return base::Fail(rest.error());
  // Body bytes held and still to come are added before rounding to base64 groups. One of each
  // makes 2 bytes and 10 + 4 = 14 characters; rounding them apart would count two groups.
  return rest->size() + payloadLength(f.data.size()) + payloadLength(f.body.size() + body_to_come);
}

// Names must match those in writeMembers, or a field is sent but not read back.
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
