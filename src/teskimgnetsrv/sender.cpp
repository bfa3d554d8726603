#include "sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool sender_may_announce(const TeskImgNetCtl& rec, const ProcFileId& object, const struct stat& fifo) {
    struct stat held {};
    if (!procfs_fd_stat(rec.pid, rec.shmFd, &held) || !procfs_same_file(held, object)) return false;
    uid_t owner = 0;
    if (!procfs_effective_uid(rec.pid, &owner) || owner != object.uid) return false;
    return procfs_holds_for_writing(rec.pid, fifo.st_dev, fifo.st_ino);
}
