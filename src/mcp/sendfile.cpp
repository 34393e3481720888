// send_file: a file of the machine sent to the user's app, and the sizes
// its sentences show.
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/record.h"
#include "mcp/tools.h"
#include "mcp/upload.h"

namespace pellora::mcp {

// Builds the send_file entry that Server::tools lists. The schema rules out members other than the
// two named here, but runTool does not rely on it: it reads path and caption itself and ignores
// the rest.
json::Value sendFileTool() {
  json::Value properties = json::Value::object();
  properties["caption"] = json::Value{{"description", "Optional text shown with it."}, {"type", "string"}};
  properties["path"] = json::Value{{"description", "The file to send."}, {"type", "string"}};
  json::Value tool = json::Value::object();
  tool["name"] = "send_file";
  tool["description"] =
      "Send a file to the user's Pellora app, where it appears in this session's conversation like a message: "
      "images and videos inline, anything else as a file they can open or share. Use it when the user asks to see "
      "or receive something (a screenshot, a rendered image, a chart you plotted, a video, a PDF, a CSV, a build "
      "artifact), or when showing a file is the clearest answer. The user is often away from the terminal, on their "
      "phone. One file per call, at most 40 MB. path is absolute or relative to the session's working directory. "
      "Always use this rather than Claude Code's SendUserFile, which goes to the Claude app and never reaches "
      "Pellora.";
  tool["inputSchema"] = json::Value{{"additionalProperties", false},
                                    {"properties", properties},
                                    {"required", json::Value::array({"path"})},
                                    {"type", "object"}};
  return tool;
}

// Tries the largest unit first, in powers of 1024: 1572864 gives "1.5 MB", 1048576 gives "1.0 MB",
// 2048 gives "2 KB" and 1023 stays "1023 bytes".
std::string humanBytes(std::int64_t n) {
  if (n >= (std::int64_t{1} << 20)) return base::Sprintf("%.1f MB", static_cast<double>(n) / (1 << 20));
  if (n >= 1024) return base::Sprintf("%.0f KB", static_cast<double>(n) / 1024);
  return base::Sprintf("%d bytes", n);
}

// Every way out is a ToolResult whose text the agent reads; the second member is true for each
// refusal. The checks run from the cheapest on, so the daemon is asked only once the file has been
// read.
ToolResult SendFile(const std::string& socket, const std::string& session_id, const std::string& cwd,
                    const std::string& path, const std::string& caption) {
  if (session_id.empty()) return {"This session isn't connected to Pellora, so there's no app to send to.", true};
  // With cwd "/w", "a/b.png" is looked up below "/w", while "/t/b.png" ignores cwd. The later
  // sentences name the resolved path, so the agent sees which file was meant.
  std::string resolved = base::Clean(path.starts_with("/") ? path : base::Join(cwd, path));
  auto info = base::Stat(resolved);
  if (!info) return {base::Sprintf("Couldn't read %s: %v", resolved, info.error()), true};
  if (info->is_dir) {
    return {base::Sprintf("%s is a folder; send_file sends one file. Zip it first if you want to send it.", resolved),
            true};
  }
  if (info->size == 0) return {base::Sprintf("%s is empty.", resolved), true};
  // Checked on the size from Stat, so a file over the limit is refused before its bytes are
  // loaded. A file of exactly kSendLimit bytes passes. The shift by 20 turns bytes into whole MB
  // for the sentence.
  if (info->size > kSendLimit) {
    return {base::Sprintf("%s is %s, over the %d MB limit.", resolved, humanBytes(info->size), kSendLimit >> 20), true};
  }
  auto data = base::ReadFile(resolved);
  if (!data) return {base::Sprintf("Couldn't read %s: %v", resolved, data.error()), true};
  std::string name = base::Base(resolved);
  auto answer = uploadToDaemon(socket, session_id, name, *data, "application/octet-stream");
  if (!answer) return {base::Sprintf("Couldn't reach the Pellora daemon to send %s: %v", name, answer.error()), true};
  if (answer->code != 200) return {base::Sprintf("Pellora didn't take %s: %s", name, base::TrimSpace(answer->body)), true};
  auto sent = json::DecodeFirst<protocol::SentFile>(answer->body);
  // A 200 answer without an upload value counts as unreadable, because the note below has to name
  // the upload.
  if (!sent || sent->upload.empty()) return {base::Sprintf("Pellora's answer about %s couldn't be read.", name), true};
  // The size and media type come from the daemon's answer, not from the local Stat or the type
  // sent with the upload.
  protocol::SentFileNote note{.upload = sent->upload,
                              .name = name,
                              .bytes = sent->bytes,
                              .media_type = sent->media_type,
                              .caption = base::TrimSpace(caption)};
  // The text has two parts: a sentence, then on a line of its own kSentFilePrefix followed by the
  // note as JSON. A note that cannot be encoded becomes "{}", and the call still counts as sent.
  return {base::Sprintf("Sent %s (%s, %s) to the user's Pellora app; it shows in this session's conversation.\n%s%s",
                        name, sent->media_type, humanBytes(sent->bytes), protocol::kSentFilePrefix,
                        json::Encode(note).value_or("{}")),
          false};
}

}  // namespace pellora::mcp
