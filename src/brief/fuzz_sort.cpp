// Fuzz target of the sort result reader: the bytes as the model's answer to
// a sort request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_testing.h"
#include "brief/kind.h"

namespace pellora::brief::fuzz_sort {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  (void)ParseSortResult(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "brief_sort",
     .one = fuzzOne,
     .package = "src/brief",
     .samples = {R"(Sure. {"kind":"done","quote":"All tests pass","gist":"\"Tests pass\"","short":"Done."} )",
                 R"({"kind":" Question ","quote":"Which one?","gist":"asks","short":"'which'"})", "{}",
                 R"({"kind":"done"} and {"kind":"more"})"},
     .words = {"\"kind\"", "\"quote\"", "\"gist\"", "\"short\"", "{", "}"},
     .growers = {fuzzing::grow::LongString, fuzzing::grow::Repeat},
     .grow_text = R"({"kind":"done","quote":"All tests pass","gist":"Tests pass","short":"Done."})"});

}  // namespace pellora::brief::fuzz_sort
