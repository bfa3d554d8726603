// Where the C library keeps the objects that shm_open names; the server opens them relative to it,
// so that it chooses the open flags itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

inline constexpr const char* kShmDir = "/dev/shm";

// What the name `component` in the directory `dir` (a descriptor of kShmDir) is, without asking any
// file system mounted there: a producer may mount one of its own (FUSE) on a directory of hers, and a
// stat that crossed into it would wait for as long as she likes. Cached attributes only, no link
// followed, nothing mounted automatically; a name of another file system than the directory's is
// no object, and fails with EXDEV. 0, or -1 with errno.
inline int shm_dir_stat(int dir, const char* component, struct stat* st) {
    struct stat here {};
    struct statx sx {};
    if (fstat(dir, &here) != 0 ||
        statx(dir, component, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_SIZE, &sx) != 0)
        return -1;
    *st = here;
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_uid = sx.stx_uid;
    st->st_size = static_cast<off_t>(sx.stx_size);
    if (st->st_dev != here.st_dev) {
        errno = EXDEV;
        return -1;
    }
    return 0;
}
