// The sender check: whether the process a control record names could have written it and may have
// its object served. Anyone who may write the FIFO can write a record, and the FIFO does not say who
// wrote it; what a writer can prove is what it holds. A record is believed only when the process it
// names
//   - holds the control FIFO itself (the server's FIFO: the same device and inode) open for writing,
//   - holds the named object (the same file) at the record's descriptor, open for writing, and
//   - owns that object (its effective user is the object's owner).
// Every honest producer satisfies all three while its record waits: the producer helper keeps the
// FIFO's write end open for as long as the image is announced. A process that does not hold the FIFO
// for writing, a root daemon or another user's desktop, can never be named successfully, whatever
// objects it holds.
#pragma once

#include <sys/stat.h>

#include "core/procfs.h"
#include "core/record.h"

// The object that a record's name refers to in /dev/shm, found without opening it or following a
// link. 0 and *id; 1 the name refers to no shared-memory object (nothing there, not a regular file,
// not a valid name); -1 looking failed.
int sender_object_id(const char* shmId, ProcFileId* id);

// True when the process named by rec.pid may announce the object `object` (see the top of this
// file); `fifo` is the server's own control FIFO (fstat of its descriptor).
bool sender_may_announce(const TeskImgNetCtl& rec, const ProcFileId& object, const struct stat& fifo);

// The server's own pid, which no record may name: the server holds its FIFO for writing (its own
// write end) and did not announce what its descriptors hold. Set once at start-up.
void sender_refuse_pid(pid_t server);
