/*
 * Hands out one shared Patterns, never deleted, so it outlasts static destruction.
 */
#include "catchup/patterns.h"

namespace pellora::catchup {

const Patterns& patterns() {
  static const Patterns* const built = new Patterns();
  return *built;
}

}  // namespace pellora::catchup
