// Private namespaces for tests that run the real server.
//
// The server's port and FIFO path are fixed, so two test runs (or a test run and a server the user
// runs) would collide. A test process that calls isolate() first gets its own network namespace
// (loopback only, up) and its own mount namespace with fresh tmpfs on /run/lock (where /var/lock
// points) and /dev/shm; everything it starts inherits them. As root the namespaces are created
// directly; otherwise through a user namespace that maps the caller to root, where the kernel allows
// it.
#pragma once

#include <string>

namespace e2e {

// Enters the namespaces. Empty on success, otherwise why it could not (nothing has changed then).
// Call it while the process has only one thread.
std::string isolate();

// True once isolate() succeeded in this process.
bool isolated();

// For a test program's main: isolates and says on stderr why not, when it cannot. Returns isolated().
bool isolate_or_explain();

}  // namespace e2e
