// Reading JSON text into a document tree with Go's leniencies: invalid UTF-8
// and unpaired surrogate escapes in strings become U+FFFD instead of failing,
// and nesting deeper than Go's limit of 10000 is refused rather than
// overflowing the stack. Never throws. Pure functions: thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::json {

// The one JSON value that `text` holds (json.Unmarshal); only white space may
// follow it. Duplicate keys keep the last value at the first key's place.
// Empty or blank text fails with "unexpected end of JSON input".
base::Result<Value> Parse(std::string_view text);

// As Parse, but a number that Marshal would not write back as it was
// written (an integer past 64 bits, 1e400, 1.50, -0) is kept as its text
// (json::RawNumber), so that a file read and written again keeps it.
base::Result<Value> ParseKeepingNumbers(std::string_view text);

// The first JSON value of `body`, ignoring whatever follows it, as Go's
// json.NewDecoder(r).Decode reads an HTTP body. Empty or blank text fails
// with "EOF".
base::Result<Value> ParseFirstValue(std::string_view body);

}  // namespace pellora::json
