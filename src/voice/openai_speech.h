// The OpenAI-shaped speech request (POST a JSON body, get audio back) that
// OpenAI itself and OpenAI-compatible local servers answer, and the short
// excerpt of a failed reply that engines put into their errors. Pure
// functions over an immutable client: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "json/fwd.h"
#include "net/client.h"
#include "voice/engine.h"

namespace pellora::voice {

// The request body; every member but `input` is left out when empty.
struct openAISpeechRequest {
  std::string model;
  std::string input;
  std::string voice;
  std::string response_format;
  std::string instructions;
};
void to_json(json::Value& j, const openAISpeechRequest& v);

// Posts `request` to `endpoint` (the full URL) with `client`, or a client
// with a 60 s limit when it is null, sending "Authorization: Bearer <key>"
// when `key` is set and `endpoint` may carry it (MayCarryKey). Fails with "<status><hint>: <excerpt>" for a status
// other than 200 and with "no audio in the reply: <start of the body>" for a
// reply that is JSON or empty; `key` never appears in those texts. A
// transport failure is the client's error.
base::Result<Clip> openAISpeech(const base::Context& ctx, const net::Client* client, const std::string& endpoint,
                                const std::string& key, const openAISpeechRequest& request);

// A POST of `body`, JSON, to `url`.
net::Request jsonPost(std::string url, std::string body);
// The client of requests that were given none: 60 s for a whole request.
const net::Client& defaultSpeechClient();

// The hint added after the status line of a failed reply: for 401 and 403
// " (the API key was refused)", for 429 " (rate limited, or the account is
// out of credit)", else none.
std::string statusHint(int status);
// "<status line><hint>: <excerpt>" of a failed reply, `key` masked.
base::Error replyFailure(const net::Response& reply, const std::string& key);

// At most the first 400 bytes of `body`, its runs of white space made one
// blank and its ends trimmed.
std::string snippet(std::string_view body);

}  // namespace pellora::voice
