#include "sender.h"

#include <fcntl.h>
#include <sys/xattr.h>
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
    const int r = shm_dir_stat(dir, shmId, &st);
    const int e = errno;
    close(dir);
    if (r != 0) return (e == ENOENT || e == ENAMETOOLONG || e == EXDEV) ? 1 : -1;
    if (!S_ISREG(st.st_mode)) return 1;
    *id = ProcFileId{st.st_dev, st.st_ino, st.st_uid};
    return 0;
}

bool sender_fifo(int fd, SenderFifo* out) {
    if (fstat(fd, &out->st) != 0) return false;
    // An access ACL (a default ACL on /var/lock gives the new FIFO one) names writers the mode's
    // group bits only bound. Where the attribute cannot be read at all, no ACL can be set either.
    out->acl = fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
    return true;
}

namespace {

pid_t gServerPid = -1;
uid_t gServerUser = 0;

bool user_may_write_alone(uid_t u, const struct stat& fifo) {
    return u == 0 || u == fifo.st_uid || u == gServerUser;
}

// Rule (b): nobody outside P's kind could have written the FIFO. nullptr, or the reason it fails.
const char* only_p_kind_writes(const ProcIds& ids, const SenderFifo& fifo) {
    const mode_t m = fifo.st.st_mode;
    if ((m & S_IWOTH) != 0 || fifo.acl) return "fifo-writable-by-all";
    if ((m & S_IWGRP) != 0) {
        const gid_t g = fifo.st.st_gid;
        const bool member = (ids.rgid == g || ids.inGroups) && (ids.egid == g || ids.inGroups);
        return member ? nullptr : "not-fifo-group";
    }
    return user_may_write_alone(ids.ruid, fifo.st) && user_may_write_alone(ids.euid, fifo.st) ? nullptr
                                                                                              : "not-fifo-user";
}

}  // namespace

void sender_init(pid_t server, uid_t serverUser) {
    gServerPid = server;
    gServerUser = serverUser;
}

SenderVerdict sender_judge(const TeskImgNetCtl& rec, const ProcFileId& object, const SenderFifo& fifo) {
    SenderVerdict v{nullptr, false, false};
    if (rec.pid == gServerPid) {
        v.refused = "server-pid";
        return v;
    }
    const int mode = broker_fd_holds(rec.pid, rec.shmFd, object.dev, object.ino);
    ProcIds ids{};
    if (mode < 0 || !procfs_ids(rec.pid, fifo.st.st_gid, &ids)) {
        v.refused = "not-held";
        return v;
    }
    if (const int w = broker_holds_for_writing(rec.pid, fifo.st.st_dev, fifo.st.st_ino); w != 1) {
        v.refused = only_p_kind_writes(ids, fifo);
        // The pass over P's descriptors stops at kBrokerMaxFds: a refusal then says so.
        if (v.refused != nullptr && w == BROKER_TOO_MANY) v.refused = "too-many-descriptors";
        if (v.refused != nullptr) return v;
    }
    v.mayGrow = mode == O_RDWR || mode == O_WRONLY;
    // Real and effective both: a set-user-ID program lends no more than the user who ran it has.
    const auto could_unlink = [&](uid_t u) { return u == object.uid || u == 0; };
    v.mayUnlink = could_unlink(ids.ruid) && could_unlink(ids.euid);
    return v;
}
