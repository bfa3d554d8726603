#include "liveness.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPathBuf = 1001;  // paths and link texts: at most 1000 bytes and a terminator

// readlink(at) into a buffer that always ends in a zero byte, a text cut at 1000 bytes included.
ssize_t read_link_text(int dirFd, const char* path, char (&fntgt)[kPathBuf]) {
    const ssize_t n = dirFd < 0 ? readlink(path, fntgt, kPathBuf - 1) : readlinkat(dirFd, path, fntgt, kPathBuf - 1);
    fntgt[n < 0 ? 0 : n] = '\0';
    return n;
}

struct DirCloser {
    DIR* d;
    ~DirCloser() { closedir(d); }
};

}  // namespace

bool shm_link_matches(const char* target, const char* shmId) {
    const char* last = std::strrchr(target, '/');
    return last != nullptr && std::strncmp(last, shmId, std::strlen(shmId)) == 0;
}

int shm_check_user_closed(const char* shmId, int pid, int shmFd) {
    if (pid < 0) return -1;
    char shmpath[kPathBuf];
    std::snprintf(shmpath, sizeof shmpath, "/proc/%d/fd/%d", pid, shmFd);
    char fntgt[kPathBuf];
    if (read_link_text(-1, shmpath, fntgt) < 0) {
        // No such process or descriptor, or one we may not inspect: the producer counts as gone.
        return (errno == ENOENT || errno == EACCES) ? 1 : -2;
    }
    return shm_link_matches(fntgt, shmId) ? 0 : 1;
}

int shm_get_fd(const char* shmId, int pid, int* shmFd) {
    *shmFd = -1;
    if (pid < 0) return -1;
    char dirpath[kPathBuf];
    std::snprintf(dirpath, sizeof dirpath, "/proc/%d/fd/", pid);
    DIR* d = opendir(dirpath);
    if (d == nullptr) return -2;
    const DirCloser closer{d};
    const int dfd = dirfd(d);
    if (dfd < 0) return -2;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr) return errno != 0 ? -3 : -5;
        if (e->d_type != DT_LNK) continue;
        char fntgt[kPathBuf];
        if (read_link_text(dfd, e->d_name, fntgt) < 0) return -4;
        if (shm_link_matches(fntgt, shmId)) {
            *shmFd = std::atoi(e->d_name);
            return 0;
        }
    }
}
