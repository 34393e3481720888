// Media types and static content, as Go's net/http and mime packages give
// them: content sniffing by the MIME Sniffing Standard, the table of media
// types by file extension, and serving one file's bytes with byte ranges
// and conditional requests. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace pellora::net {

class ResponseWriter;
class ServerRequest;

// Go's http.DetectContentType: the media type of `data` by the MIME
// Sniffing Standard over its first 512 bytes, with parameters
// ("text/plain; charset=utf-8"); "application/octet-stream" when nothing
// matches.
std::string DetectContentType(std::string_view data);

// The media type of a file extension with its dot (".png"), compared
// without case; "" when the table does not know it. The table is Go's
// built-in one and the video and text types the daemon's files use.
std::string TypeByExtension(std::string_view ext);

// Go's http.ServeContent over bytes held in memory: Content-Type from the
// name's extension (else sniffed) unless set, Last-Modified from `modtime`
// (unless zero), the preconditions If-Match, If-Unmodified-Since,
// If-None-Match and If-Modified-Since (304, 412), and byte ranges with
// If-Range (206, multipart/byteranges for several, 416 when none fits).
void ServeContent(ResponseWriter& w, const ServerRequest& r, std::string_view name, base::Time modtime,
                  std::string_view content);

}  // namespace pellora::net
