#include "sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "broker.h"
#include "shm_dir.h"

int sender_object_id(const char* shmId, ProcFileId* id) {
    // The names shm_open accepts: leading slashes, then one component that is neither "." nor "..".
    while (*shmId == '/') ++shmId;
    if (*shmId == '\0' || std::strchr(shmId, '/') != nullptr || std::strcmp(shmId, ".") == 0 ||
        std::strcmp(shmId, "..") == 0)
        return 1;
    const int dir = open(kShmDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat st {};
    const int r = fstatat(dir, shmId, &st, AT_SYMLINK_NOFOLLOW);
    const int e = errno;
    close(dir);
    if (r != 0) return (e == ENOENT || e == ENAMETOOLONG) ? 1 : -1;
    if (!S_ISREG(st.st_mode)) return 1;
    *id = ProcFileId{st.st_dev, st.st_ino, st.st_uid};
    return 0;
}

namespace {
pid_t gServerPid = -1;
}  // namespace

void sender_refuse_pid(pid_t server) { gServerPid = server; }

bool sender_may_announce(const TeskImgNetCtl& rec, const ProcFileId& object, const struct stat& fifo) {
    // The server holds the FIFO for writing itself, and whatever its own descriptors hold (a standard
    // output sent into /dev/shm) it never announced.
    if (rec.pid == gServerPid) return false;
    // Held for writing: a process that can only read the object (a set-user-ID program that inherited
    // a reader's descriptors) neither wrote its image nor could have resized it itself.
    const int mode = broker_fd_holds(rec.pid, rec.shmFd, object.dev, object.ino);
    if (mode != O_RDWR && mode != O_WRONLY) return false;
    uid_t owner = 0;
    if (!procfs_effective_uid(rec.pid, &owner) || owner != object.uid) return false;
    return broker_holds_for_writing(rec.pid, fifo.st_dev, fifo.st_ino) == 1;
}
