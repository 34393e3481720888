// Fuzz target of the JSON reader: every other reader of outside JSON stands
// on Parse and ParseFirstValue.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"

namespace pellora::json::fuzz_parse {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = Parse(text)) (void)Marshal(*v);
  (void)ParseFirstValue(text);
  return 0;
}

PELLORA_FUZZ_TARGET({.name = "json_parse",
                     .one = fuzzOne,
                     .package = "src/json",
                     .seeds = {"test/testdata/json", "test/testdata/registry", "test/testdata/codex/appserver"},
                     .words = {"\"type\"", "1e5", "-0.0", "\\u00e9"},
                     .growers = {fuzzing::grow::JsonArray, fuzzing::grow::LongString}});

}  // namespace pellora::json::fuzz_parse
