// The standard harness set that every component shares: Claude Code (the
// default), Codex and Antigravity, in that order. Built once, on first use,
// and read-only afterwards: thread-safe.
#pragma once

#include "harness/set.h"

namespace pellora::harnesses {

const harness::Set& Standard();

}  // namespace pellora::harnesses
