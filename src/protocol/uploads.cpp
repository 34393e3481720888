#include "protocol/uploads.h"

#include <atomic>
#include <cstdint>

#include "base/crypto.h"
#include "base/format.h"

namespace pellora::protocol {

namespace {

// One sequence for every writer of the folder in this process.
std::atomic<std::uint64_t> uploadSequence{0};

}  // namespace

base::Result<std::string> NewUploadName(base::Time now, std::string_view ext) {
  auto random = base::RandomHexToken(16);
  if (!random) return base::Fail(random.error());
  return base::Sprintf("%d-%d-%s.%s", now.UnixNano(), ++uploadSequence, *random, ext);
}

}  // namespace pellora::protocol
