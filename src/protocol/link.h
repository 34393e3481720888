// The satellite link's one frame record, in both directions: a satellite
// mirrors its transcripts, reports its agents and forwards its local API
// to the hub; the hub answers, pushes its answer style, asks about the
// satellite's desk and interrupts its agents. Plain values: a frame is safe
// to copy between threads; one object is not for concurrent writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/fwd.h"
#include "protocol/presence.h"

namespace pellora::protocol {

// The protocol version a satellite states in its hello.
inline constexpr int kLinkVersion = 1;
// The most file data one frame carries.
inline constexpr std::size_t kLinkChunkBytes = 262144;
// The largest message either side reads.
inline constexpr std::size_t kLinkReadLimit = 67108864;

struct LinkFrame {
  std::string type;
  std::string host;
  int version = 0;
  std::vector<std::string> roots;
  std::map<std::string, std::int64_t> offsets;  // "<root>:<rel>" to the hub's size
  int root = 0;
  std::string path;
  std::int64_t offset = 0;
  bool reset = false;
  bool partial = false;
  base::Time mod_time;
  std::vector<std::uint8_t> data;
  std::string cwd;
  std::string project;
  std::vector<int> pids;
  std::uint64_t id = 0;
  std::string method;
  std::string url;
  std::map<std::string, std::string> header;
  std::vector<std::uint8_t> body;
  int status = 0;
  std::string style_text;
  std::optional<bool> style_enabled;  // absent: not set
  std::map<std::string, bool> style_projects;
  int claude_pid = 0;
  base::Time since;
  std::optional<ProcFacts> facts;
  std::vector<std::string> sessions;
  std::optional<Desk> desk;
};

void to_json(json::Value& j, const LinkFrame& v);
// The length of json::Encode(f), counted without encoding `data` and
// `body`, which make most of a large frame and take long to encode;
// `body_to_come` bytes more are counted in the body, for a frame measured
// before its body is copied in.
base::Result<std::size_t> EncodedLength(const LinkFrame& f, std::size_t body_to_come = 0);
void from_json(json::Reader& r, LinkFrame& v);

}  // namespace pellora::protocol
