// Reads of the attached image's mapping that survive what its producer does to the object.
//
// The server reads the producer's object in place. When the producer shrinks or truncates it (or
// another process opens the name and does), or /dev/shm cannot supply the pages of an object the
// server grew, a read of the mapping raises SIGBUS. While the guard is armed, a SIGBUS whose address
// lies inside the watched mapping is covered: anonymous zero pages are mapped over it, from the
// faulting page to the end of the mapping, so the read completes (it reads zeros) and the mapping
// is marked broken. The caller then releases the mapping as a detach would, but leaves the object's
// name alone. Any other SIGBUS meets the action that was in place before the guard was armed: by
// default the process ends; under AddressSanitizer its handler reports.
//
//   guard_watch(st, bytes);                     // at attach: the one mapping that may be covered
//   guard_arm(); read the mapping; guard_disarm();
//   if (guard_broken()) { release the mapping; guard_unwatch(); }
//
// A path that reads the mapping inside the kernel (a send straight from the mapping) gets EFAULT
// instead of SIGBUS, without the faulting address. The connection loop then reads the window again
// under the guard, which finds the page.
//
// The attachment (attachment.h) is the only caller of guard_watch and guard_unwatch.
#pragma once

#include <cstddef>

// The mapping that the guard may cover, [base, base + len); clears the broken mark. base is the
// start of a mapping (page-aligned).
void guard_watch(const void* base, size_t len);
// No mapping is watched any more (after it was released); clears the broken mark.
void guard_unwatch();

// Installs the SIGBUS handler for the reads that follow, keeping the action it replaces; guard_disarm
// puts that action back. Not nested.
void guard_arm();
void guard_disarm();

// True once a fault in the watched mapping was covered since the last guard_watch.
bool guard_broken();
