/*
 * Answers questions about other processes by reading /proc afresh on each call, keeping nothing in
 * between. The holder tests walk a process's fd directory and compare what each descriptor refers
 * to by device and inode; the write test then asks fdinfo for the access mode of each match. The
 * status, fdinfo and lock readers scan a text file until one line parses. Something that cannot be
 * opened gives the same answer as something not found.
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
    // This descriptor belongs to the directory stream and goes with closedir, so it must not be
    // closed separately.
    const int dfd = dirfd(d.d);
    while (const dirent* e = readdir(d.d)) {
        // Skips "." and ".."; the other names are descriptor numbers.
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
        // A line "flags: 0100002" leaves 2 after the mask, which is O_RDWR; other lines fail the
        // match.
        if (std::sscanf(line, "flags: %o", &flags) == 1) return static_cast<int>(flags & O_ACCMODE);
    }
    return -1;
}

bool procfs_holds_for_writing(int pid, dev_t dev, ino_t ino) {
    if (pid < 0) return false;
    // A read-only match does not end the walk, since a later descriptor may hold the same file for
    // writing. An unreadable mode, -1, counts as not writing.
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
        // The real id comes first on this line and the effective id second, so both are parsed to
        // reach the second.
        if (std::sscanf(line, "Uid: %lu %lu", &real, &eff) == 2) {
            *uid = static_cast<uid_t>(eff);
            return true;
        }
    }
    return false;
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
        // "1: POSIX ADVISORY WRITE 1234 08:01:5678 0 EOF" gives pid 1234, major 8, minor 1 and
        // inode 5678; the device numbers are hexadecimal, the inode decimal.
        if (std::sscanf(line, "%*[^:]: %*s %*s %*s %d %x:%x:%llu", &pid, &maj, &min, &lino) != 4) continue;
        // Open-file-description locks are listed with pid -1 and name no process, hence the test
        // for a positive pid.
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
        // After a read error fgets leaves the buffer indeterminate, so the fallback is written
        // again.
        std::snprintf(buf, size, "?");
        return buf;
    }
    buf[std::strcspn(buf, "\n")] = '\0';
    return buf;
}
