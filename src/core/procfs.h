// What the server and the producer helper read about processes under /proc, and the "same file" test
// they both compare objects by. Plain C-style calls: the server uses them without exceptions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// A file as the kernel knows it: which one (device and inode) and whose.
struct ProcFileId {
    dev_t dev;
    ino_t ino;
    uid_t uid;
};

// The same file: the same device and inode, whatever names it has.
inline bool procfs_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
inline bool procfs_same_file(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }
inline bool procfs_same_file(const struct stat& a, const ProcFileId& id) { return procfs_same_file(a, id.dev, id.ino); }
inline bool procfs_same_file(const ProcFileId& a, const ProcFileId& b) { return a.dev == b.dev && a.ino == b.ino; }

// What descriptor fd of process pid holds (stat through /proc/PID/fd/FD, which follows the link to the
// file itself, a file whose name is gone included). false when there is no such process or
// descriptor, or it may not be looked at.
bool procfs_fd_stat(int pid, int fd, struct stat* st);

// The access mode the descriptor was opened with (O_RDONLY, O_WRONLY or O_RDWR), from the flags in
// /proc/PID/fdinfo/FD; -1 when they cannot be read.
int procfs_fd_access_mode(int pid, int fd);

// True when process pid holds the file dev:ino open for writing through one of its descriptors.
bool procfs_holds_for_writing(int pid, dev_t dev, ino_t ino);

// True when process pid holds the file dev:ino open through one of its descriptors.
bool procfs_holds(int pid, dev_t dev, ino_t ino);

// The effective user of process pid (its status's Uid line); false when it cannot be read.
bool procfs_effective_uid(int pid, uid_t* uid);

// How descriptor fd of process pid holds the file dev:ino: O_RDONLY, O_WRONLY or O_RDWR; -1 when it
// holds something else, or there is no such process or descriptor, or it may not be looked at.
int procfs_fd_holds(int pid, int fd, dev_t dev, ino_t ino);

// A process's users and groups, real and effective, from /proc/PID/status, and whether `group` is
// among its supplementary groups (which its real and effective ids share).
struct ProcIds {
    uid_t ruid, euid;
    gid_t rgid, egid;
    bool inGroups;
};
bool procfs_ids(int pid, gid_t group, ProcIds* ids);

// A process other than `except`, of user `user` (effective), holding the file dev:ino open for
// reading; 0 when there is none (or none may be looked at).
pid_t procfs_reader_of(dev_t dev, ino_t ino, uid_t user, pid_t except);

// The process holding a lock (flock or POSIX) on the file dev:ino according to /proc/locks; 0 when
// none does or it cannot be told.
pid_t procfs_lock_holder(dev_t dev, ino_t ino);

// The command name of process pid (/proc/PID/comm, without its newline) into buf; "?" when it cannot
// be read. Returns buf.
const char* procfs_comm(int pid, char* buf, size_t size);
