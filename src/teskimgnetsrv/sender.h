// The sender check: whether the process a control record names could have written it, and what its
// record may then do to the object. Once a writer has closed the FIFO nothing tells who wrote a
// record; the server judges whether the named process P *could* have. A record is believed when P is
// not the server, P holds the named object (the same file) at the record's descriptor, and
//   (a) P holds the server's FIFO (the same device and inode) open for writing, or
//   (b) the FIFO's permissions leave nobody but P's kind who could have written it:
//       - no group or other write bit: P's user is root, the FIFO's owner or the server's own;
//       - the group write bit and no other: P is a member of the FIFO's group (its gid or a
//         supplementary group);
//       - the other write bit, or an access ACL on the FIFO: only (a) tells a producer from a forger.
//     The ids are checked real and effective both: a set-user-ID program started by someone else
//     passes for neither.
// The trust boundary is the FIFO's group: its members can have each other's held objects served.
// What a believed record may do is narrowed by how P holds the object: an object P holds read-only
// is never grown, and its name is removed at the detach only if P's user could remove it itself.
//
// The policy is here; what it asks of /proc (how P holds a file at a descriptor, whether P holds the
// FIFO for writing, P's ids and groups) is core/procfs.h.
#pragma once

#include <sys/stat.h>

#include "core/procfs.h"
#include "core/record.h"

// The object that a record's name refers to in /dev/shm, found without opening it or following a
// link. 0 and *id; 1 the name refers to no shared-memory object (nothing there, not a regular file,
// not a valid name); -1 looking failed.
int sender_object_id(const char* shmId, ProcFileId* id);

// The server's FIFO as the check sees it: its stat and whether it carries an access ACL (whose
// named entries the mode's group bits do not tell).
struct SenderFifo {
    struct stat st;
    bool acl;
};
// Reads the facts of the FIFO open at fd; false when it cannot be looked at.
bool sender_fifo(int fd, SenderFifo* out);

struct SenderVerdict {
    const char* refused;  // nullptr when believed; else the event log's reason
    bool mayGrow;         // P holds the object for writing
    bool mayUnlink;       // P's user owns the object (or is root): it could remove the name itself
};

// Judges the record (see the top of this file) for the object `object` it names.
SenderVerdict sender_judge(const TeskImgNetCtl& rec, const ProcFileId& object, const SenderFifo& fifo);

// The server's own pid, which no record may name (it holds the FIFO for writing and never announced
// what its descriptors hold), and its effective user. Set once at start-up.
void sender_init(pid_t server, uid_t serverUser);
