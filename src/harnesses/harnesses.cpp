#include "harnesses/harnesses.h"

#include <memory>

#include "antigravity/harness.h"
#include "claude/harness.h"
#include "codex/harness.h"

namespace pellora::harnesses {

const harness::Set& Standard() {
  // Never destroyed, so threads still running at exit may read it.
  static const harness::Set* const standard = new harness::Set(
      std::make_shared<claude::Harness>(),
      {std::make_shared<codex::Harness>(), std::make_shared<antigravity::Harness>()});
  return *standard;
}

}  // namespace pellora::harnesses
