/*
 * Answers questions about other processes by reading /proc: which files their descriptors hold and
 * in what mode, which users they run as, who has a lock. The searches for a holder share
 * any_fd_holding, which matches by device and inode and leaves the access mode to the function
 * passed in. Nothing is cached, so an answer describes the moment of the read, and the process may
 * be gone by the time it is used.
 */
#include "core/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d != nullptr) closedir(d);
    }
};

// Callers return early with f null after a failed open, and fclose must not be given null, hence
// the test.
struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f != nullptr) std::fclose(f);
    }
};

// Calls found(fd) for each descriptor of pid holding dev:ino until it returns true; true then.
template <typename Found>
bool any_fd_holding(int pid, dev_t dev, ino_t ino, Found found) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    const DirCloser d{opendir(path)};
    if (d.d == nullptr) return false;
    const int dfd = dirfd(d.d);
    // A descriptor closed since the listing fails the fstatat below and is passed over; the search
    // goes on.
    while (const dirent* e = readdir(d.d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // Follows the descriptor's link to what it holds.
        if (fstatat(dfd, e->d_name, &st, 0) == 0 && procfs_same_file(st, dev, ino) && found(std::atoi(e->d_name)))
            return true;
    }
    return false;
}

}  // namespace

bool procfs_fd_stat(int pid, int fd, struct stat* st) {
    if (pid < 0 || fd < 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, fd);
    return stat(path, st) == 0;
}

int procfs_fd_access_mode(int pid, int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", pid, fd);
    const FileCloser f{std::fopen(path, "re")};
    if (f.f == nullptr) return -1;
    char line[256];
    while (std::fgets(line, sizeof line, f.f) != nullptr) {
        unsigned flags = 0;  // octal in fdinfo
        // The access mode is a value in the low bits, not a set of flags: octal 0100002 masks to
        // 2, O_RDWR.
        if (std::sscanf(line, "flags: %o", &flags) == 1) return static_cast<int>(flags & O_ACCMODE);
    }
    return -1;
}

// The search continues past read-only descriptors, so a process holding the file twice is found by
// its writable one.
bool procfs_holds_for_writing(int pid, dev_t dev, ino_t ino) {
    if (pid < 0) return false;
    return any_fd_holding(pid, dev, ino, [pid](int fd) {
        const int mode = procfs_fd_access_mode(pid, fd);
        return mode == O_WRONLY || mode == O_RDWR;
    });
}

bool procfs_holds(int pid, dev_t dev, ino_t ino) {
    if (pid < 0) return false;
    return any_fd_holding(pid, dev, ino, [](int) { return true; });
}

bool procfs_effective_uid(int pid, uid_t* uid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    const FileCloser f{std::fopen(path, "re")};
    if (f.f == nullptr) return false;
    char line[256];
    unsigned long real = 0, eff = 0;
    while (std::fgets(line, sizeof line, f.f) != nullptr) {
        if (std::sscanf(line, "Uid: %lu %lu", &real, &eff) == 2) {
            *uid = static_cast<uid_t>(eff);
            return true;
        }
    }
    return false;
}

// O_RDONLY is 0, so test the result against -1, not for truth.
int procfs_fd_holds(int pid, int fd, dev_t dev, ino_t ino) {
    struct stat st {};
    if (!procfs_fd_stat(pid, fd, &st) || !procfs_same_file(st, dev, ino)) return -1;
    return procfs_fd_access_mode(pid, fd);
}

namespace {

// The numbers after "Key:" in a status line, or false when the line is another key's.
template <typename Each>
bool status_numbers(const char* line, const char* key, Each each) {
    const size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0) return false;
    const char* p = line + n;
    for (;;) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 10);
        // No digits left ends the line. A key with no numbers still returns true, so an empty
        // Groups line counts as seen in procfs_ids.
        if (end == p) return true;
        each(v);
        p = end;
    }
}

}  // namespace

bool procfs_ids(int pid, gid_t group, ProcIds* ids) {
    if (pid < 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    const FileCloser f{std::fopen(path, "re")};
    if (f.f == nullptr) return false;
    *ids = ProcIds{};
    int seen = 0;
    // The Groups line can be long (up to 65536 groups): read whole lines.
    char* line = nullptr;
    size_t cap = 0;
    while (seen < 3 && getline(&line, &cap, f.f) > 0) {
        // Position within the line, shared by the Uid and Gid functions, since one line matches at
        // most one key. "Uid: 1000 0 0 0" gives ruid 1000 at position 0 and euid 0 at position 1;
        // the rest are ignored.
        int i = 0;
        if (status_numbers(line, "Uid:", [&](unsigned long v) {
                if (i == 0) ids->ruid = static_cast<uid_t>(v);
                if (i++ == 1) ids->euid = static_cast<uid_t>(v);
            }) ||
            status_numbers(line, "Gid:", [&](unsigned long v) {
                if (i == 0) ids->rgid = static_cast<gid_t>(v);
                if (i++ == 1) ids->egid = static_cast<gid_t>(v);
            }) ||
            status_numbers(line, "Groups:", [&](unsigned long v) {
                if (static_cast<gid_t>(v) == group) ids->inGroups = true;
            })) {
            ++seen;
        }
    }
    // getline allocates and regrows this one buffer across calls, so it is freed once, after the
    // loop.
    std::free(line);
    // On false, ids may be partly filled or still zero, which reads as root; use it only after
    // true.
    return seen == 3;
}

pid_t procfs_reader_of(dev_t dev, ino_t ino, uid_t user, pid_t except) {
    const DirCloser d{opendir("/proc")};
    if (d.d == nullptr) return 0;
    while (const dirent* e = readdir(d.d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are entirely a positive number, which drops entries such as "self"
        // and "meminfo".
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == except) continue;
        uid_t uid = 0;
        if (!procfs_effective_uid(static_cast<int>(pid), &uid) || uid != user) continue;
        const bool reads = any_fd_holding(static_cast<int>(pid), dev, ino, [pid](int fd) {
            const int mode = procfs_fd_access_mode(static_cast<int>(pid), fd);
            return mode == O_RDONLY || mode == O_RDWR;
        });
        if (reads) return static_cast<pid_t>(pid);
    }
    return 0;
}

pid_t procfs_lock_holder(dev_t dev, ino_t ino) {
    const FileCloser f{std::fopen("/proc/locks", "re")};
    if (f.f == nullptr) return 0;
    char line[256];
    while (std::fgets(line, sizeof line, f.f) != nullptr) {
        if (std::strstr(line, "->") != nullptr) continue;  // a waiter, not a holder
        int pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long lino = 0;
        // Device numbers are hexadecimal and the inode decimal: "1: FLOCK ADVISORY WRITE 812
        // 00:1a:77 0 EOF" gives pid 812, device 0:26, inode 77.
        if (std::sscanf(line, "%*[^:]: %*s %*s %*s %d %x:%x:%llu", &pid, &maj, &min, &lino) != 4) continue;
        if (pid > 0 && maj == major(dev) && min == minor(dev) && lino == ino) return pid;
    }
    return 0;
}

const char* procfs_comm(int pid, char* buf, size_t size) {
    std::snprintf(buf, size, "?");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    const FileCloser f{std::fopen(path, "re")};
    if (f.f == nullptr || std::fgets(buf, static_cast<int>(size), f.f) == nullptr) {
        // A failed read can leave buf indeterminate, so the fallback is written again.
        std::snprintf(buf, size, "?");
        return buf;
    }
    // Without a newline strcspn yields the length, and this rewrites the existing terminator.
    buf[std::strcspn(buf, "\n")] = '\0';
    return buf;
}
