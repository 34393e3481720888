// The reader of texts that hold a document first and whatever else after it,
// with every number kept as it was written: ParseFirstValue and
// ParseKeepingNumbers (json/parse.h) in one. Pure function: thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::json {

// The first JSON value of `body`, ignoring whatever follows it, with numbers
// kept as ParseKeepingNumbers keeps them. Empty or blank text fails with
// "EOF".
base::Result<Value> ParseFirstValueKeepingNumbers(std::string_view body);

}  // namespace pellora::json
