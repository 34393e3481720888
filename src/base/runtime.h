// Process start and exit. InitProcess runs first in main, before any thread
// starts; ExitProcess may be called from any thread.
//
// Descriptor hygiene is not done here: every descriptor and socket of ours is
// opened close-on-exec (O_CLOEXEC, SOCK_CLOEXEC, pipe2), and children get only
// their three standard descriptors (see process.h).
#pragma once

#include "base/clock.h"
#include "base/context.h"

namespace pellora::base {

// Makes the process safe to run as a service: SIGPIPE is ignored (a peer that
// goes away is an EPIPE error, not death); SIGCHLD is reset to its default,
// should our parent have left it ignored, which would make children
// unreapable; descriptors 0, 1 and 2 are opened on /dev/null when they are
// closed, so no file we open later takes their place.
void InitProcess();

// Go's signal.NotifyContext for SIGINT and SIGTERM: a context that ends at
// the first of those signals. The signals are blocked in the calling thread
// (and so in every thread it starts afterwards, which is why it must run
// before other threads exist) and taken by a watcher thread of its own, so
// they stay caught for the rest of the process: a second signal during
// shut-down does not kill it.
Context NotifyStopSignals();

// Joins the default task group for at most `join_bound`, flushes stdout and
// stderr, and ends the process with `code` without running static
// destructors, so that none runs under a thread still alive.
[[noreturn]] void ExitProcess(int code, Duration join_bound);

}  // namespace pellora::base
