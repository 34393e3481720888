// JSON bodies and answers of client::Client: encode the request record,
// decode the answer into a record. Include it in .cpp files only (it brings
// the full JSON header).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "client/client.h"
#include "json/record.h"

namespace pellora::client {

// Marks a call without a request body or without an answer to read.
struct NoBody {};

// The decoding of an answer: one JSON value from the body into `out`;
// members `out` lacks are ignored, missing ones keep their values, and an
// empty body is an error ("EOF", Go's end of input).
template <class Out>
Status DecodeAnswer(std::string_view body, Out& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(Failure(base::Error("EOF")));
  auto value = json::ParseFirstValue(body);
  if (!value) return std::unexpected(Failure(value.error()));
  if (auto st = json::ReadValue(*value, out); !st) return std::unexpected(Failure(st.error()));
  return {};
}

// One JSON call, Go's client.do: `body` (unless NoBody) is encoded first and
// an encoding error returns before anything is sent; `out` (unless null)
// receives the decoded answer of a 2xx status.
template <class In = NoBody, class Out = NoBody>
Status Call(const Client& c, const base::Context& ctx, std::string_view method, std::string_view route,
            const In& body = {}, Out* out = nullptr) {
  std::string text;
  if constexpr (!std::is_same_v<In, NoBody>) {
    auto encoded = json::Encode(body);
    if (!encoded) return std::unexpected(Failure(encoded.error()));
    text = std::move(*encoded);
  }
  if constexpr (std::is_same_v<Out, NoBody>) {
    return c.Do(ctx, method, route, text, nullptr);
  } else {
    if (out == nullptr) return c.Do(ctx, method, route, text, nullptr);
    std::string answer;
    if (auto st = c.Do(ctx, method, route, text, &answer); !st) return st;
    return DecodeAnswer(answer, *out);
  }
}

}  // namespace pellora::client
