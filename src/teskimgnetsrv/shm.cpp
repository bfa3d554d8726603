#include "shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard.h"
#include "sender.h"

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

namespace {

struct Attached {
    bool known = false;
    ProcFileId id{};
} gAttached;

}  // namespace

void shm_note_attached(const ProcFileId& id) { gAttached = Attached{true, id}; }
void shm_forget_attached() { gAttached = Attached{}; }

namespace {

// True when the name still refers to the object that was attached.
bool names_attached_object(const char* shmId) {
    ProcFileId now{};
    return gAttached.known && sender_object_id(shmId, &now) == 0 && now.dev == gAttached.id.dev &&
           now.ino == gAttached.id.ino;
}

// Detach steps 1a and 1b: the type, then the unmap with the length the attach mapped.
int unmap_image(TeskImgNetCtl* ctl, int* step) {
    if (ctl->pid < 0) return 0;
    I32 bpp = 0;
    I32 ch = 0;
    *step = SHM_DETACH_STEP_TYPE;
    if (const I32 r = check_image_type(static_cast<I32>(ctl->img.type), &bpp, &ch); r < 0) return r;
    *step = SHM_DETACH_STEP_UNMAP;
    // The record was validated at attach, so the size fits 32 bits.
    const int64_t bytes = img_byte_size64(bpp, ch, ctl->img.dy, ctl->img.pitch);
    if (munmap(ctl->img.st, static_cast<size_t>(bytes)) != 0) return -1;
    guard_unwatch();
    return 0;
}

}  // namespace

int shm_detach(TeskImgNetCtl* ctl, int* step) {
    // Looked at before the unmap: a new object under the same name keeps its name.
    const bool ours = names_attached_object(ctl->shmId);
    if (const int r = unmap_image(ctl, step); r != 0) return r;
    *step = SHM_DETACH_STEP_UNLINK;
    if (ours && shm_unlink(ctl->shmId) != 0 && errno != ENOENT) return -1;
    *step = 0;
    shm_forget_attached();
    ctl_reset(ctl);
    return 0;
}

int shm_release(TeskImgNetCtl* ctl, int* step) {
    if (const int r = unmap_image(ctl, step); r != 0) return r;
    *step = 0;
    shm_forget_attached();
    ctl_reset(ctl);
    return 0;
}
