/*
 * Turns a session, a name and some content into one POST to the daemon: the first two travel
 * escaped in the query, the content as the raw body, over a client made for that call.
 */
#include "mcp/upload.h"

#include "base/context.h"
#include "mcp/tools.h"

namespace pellora::mcp {

namespace {

// At most this much of the daemon's answer to an upload is read.
constexpr std::size_t kAnswerLimit = 65536;

}  // namespace

client::Client unixClient(const std::string& socket, base::Duration limit) { return client::Client::New(socket, limit); }

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The byte is unsigned, so both halves index 0 to 15: "é" in UTF-8 is C3 A9 and becomes
      // "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<client::Answer, base::Error> uploadToDaemon(const std::string& socket, const std::string& session_id,
                                                          const std::string& name, std::string_view body,
                                                          std::string_view content_type) {
  std::string route = "/mcp/send-file?name=" + queryEscape(name) + "&session_id=" + queryEscape(session_id);
  auto answer = unixClient(socket, kUploadLimit).Exchange(base::Context::Background(), "POST", route, body, content_type);
  // A refusal such as a 413 is an answer too; its status stays as it came.
  if (answer && answer->body.size() > kAnswerLimit) answer->body.resize(kAnswerLimit);
  return answer;
}

}  // namespace pellora::mcp
