#include "fifo_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "broker.h"
#include "eventlog.h"
#include "core/procfs.h"
#include "core/record.h"

namespace {

// Set once this process holds the lock on the FIFO: only the lock's owner ever removes the path, so
// a refused instance, whenever a stop signal meets it, leaves the running server's FIFO alone.
volatile sig_atomic_t gOwnsFifo = 0;
int gLockFd = -1;  // the lock in kLockDir, held for the whole run

// The explanations on standard error are written only with the event log on: without it the
// console shows exactly the fixed messages on standard output.
int refuse_as_running(const char* why) {
    if (why != nullptr && evlog_enabled())
        fprintf(stderr, "teskimgnetsrv: %s %s: not taking it over\n", kTeskImgNetCtlPath, why);
    printf("Error, program seems to be already running (%s exists)!\n", kTeskImgNetCtlPath);
    return -2;
}

// The running server in words: the process that holds the lock, or that holds the FIFO for reading
// without it (a server of an older build, which takes no lock).
int refuse_as_held(const char* how, pid_t holder) {
    char comm[64];
    if (evlog_enabled() && holder > 0)
        fprintf(stderr, "teskimgnetsrv: %s is %s by process %d (%s): already running\n", kTeskImgNetCtlPath, how,
                static_cast<int>(holder), procfs_comm(holder, comm, sizeof comm));
    else if (evlog_enabled())
        fprintf(stderr, "teskimgnetsrv: %s is %s by another process: already running\n", kTeskImgNetCtlPath, how);
    return refuse_as_running(nullptr);
}

void explain(const char* fmt, unsigned long a, const char* b) {
    if (evlog_enabled()) fprintf(stderr, fmt, kTeskImgNetCtlPath, a, b);
}

// A new FIFO of ours at the path: made under a temporary name, opened and locked before it takes the
// path's name by a rename (an exchange when a directory is there, which then keeps the temporary
// name). Replacing another user's path needs root: /var/lock is sticky, and root owns it. The new
// FIFO's descriptor, or -1 with the path as it was.
int fresh_fifo_at_path(bool exchange) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%s.new-%d", kTeskImgNetCtlPath, static_cast<int>(getpid()));
    (void)unlink(tmp);
    if (mkfifo(tmp, 0666) != 0) return -1;
    const int fd = open(tmp, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        renameat2(AT_FDCWD, tmp, AT_FDCWD, kTeskImgNetCtlPath, exchange ? RENAME_EXCHANGE : 0) != 0) {
        if (fd >= 0) close(fd);
        unlink(tmp);
        return -1;
    }
    return fd;
}

// The lock that decides whether a server runs, for a server started as root: a file in kLockDir, a
// directory of root's that no other user may write, so no other user can take the lock or squat its
// place. A path of another user's at the directory's name is moved aside first. 0 locked; -2 a live
// server holds it (message printed); -1 it cannot be made.
int take_server_lock() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int dir = open(kLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (dir < 0) {
            if (errno == ENOENT) {
                if (mkdir(kLockDir, 0700) != 0 && errno != EEXIST) return -1;
                continue;
            }
            if (lstat(kLockDir, &st) != 0) return -1;
        } else if (fstat(dir, &st) != 0) {
            close(dir);
            return -1;
        }
        if (dir < 0 || st.st_uid != 0) {
            // Not root's: whoever made it is no server. Moved to a name of its own, logged.
            if (dir >= 0) close(dir);
            char aside[64];
            std::snprintf(aside, sizeof aside, "%s.moved.%d", kLockDir, static_cast<int>(getpid()));
            if (rename(kLockDir, aside) != 0) return -1;
            if (evlog_enabled())
                fprintf(stderr, "teskimgnetsrv: %s belonged to user %lu: moved aside\n", kLockDir,
                        static_cast<unsigned long>(st.st_uid));
            continue;
        }
        // Root's own, whatever the umask made of it: nobody else may write it.
        if ((st.st_mode & 07777) != 0755 && fchmod(dir, 0755) != 0) {
            close(dir);
            return -1;
        }
        const int fd = openat(dir, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        close(dir);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            struct stat lk {};
            const pid_t holder = fstat(fd, &lk) == 0 ? procfs_lock_holder(lk.st_dev, lk.st_ino) : 0;
            close(fd);
            return e == EWOULDBLOCK ? refuse_as_held("locked", holder) : -1;
        }
        gLockFd = fd;
        return 0;
    }
    return -1;
}

// Who holds the lock on the FIFO we found locked, or on the FIFO that replaced it at the path since
// (a server that took a dead one's FIFO over renews it).
pid_t lock_holder(const struct stat& found) {
    if (const pid_t p = procfs_lock_holder(found.st_dev, found.st_ino); p > 0) return p;
    struct stat now {};
    return lstat(kTeskImgNetCtlPath, &now) == 0 ? procfs_lock_holder(now.st_dev, now.st_ino) : 0;
}

// One try at the lock. 0 locked; 1 the path changed under us (try again); otherwise the result.
int try_lock_fifo(int* fdCtl, bool* tookOver) {
    const bool created = mkfifo(kTeskImgNetCtlPath, 0666) == 0;
    if (!created && errno != EEXIST) return -1;
    // Anyone may create files in /var/lock: only a FIFO of our own user is ever opened.
    struct stat path {};
    if (lstat(kTeskImgNetCtlPath, &path) != 0) return errno == ENOENT ? 1 : -1;
    // With the server lock won no server of this build runs: a path of another user's at the FIFO's
    // name is a squatter's, and root replaces it.
    const bool serverLock = gLockFd >= 0;
    if (path.st_uid != geteuid() && serverLock) {
        *fdCtl = fresh_fifo_at_path(S_ISDIR(path.st_mode));
        if (*fdCtl < 0) return refuse_as_running("belongs to another user");
        explain("teskimgnetsrv: %s belonged to user %lu%s: replaced\n", path.st_uid, ", not a server");
        return 0;
    }
    if (!S_ISFIFO(path.st_mode)) return refuse_as_running("is not a FIFO");
    if (path.st_uid != geteuid()) return refuse_as_running("belongs to another user");
    // A FIFO that was there already is taken over only from a server that is gone. A running server,
    // of this build or an older one that takes no lock, holds its FIFO for reading as the FIFO's
    // user; a killed one holds nothing. Producers hold it only for writing, and other users' readers
    // are no server of this FIFO. Looked at before this process opens the FIFO itself, so that of
    // servers starting together none takes another that is still starting for a running one.
    if (!created) {
        if (const pid_t reader = procfs_reader_of(path.st_dev, path.st_ino, path.st_uid, getpid()); reader > 0) {
            const pid_t locker = procfs_lock_holder(path.st_dev, path.st_ino);
            return locker > 0 ? refuse_as_held("locked", locker) : refuse_as_held("held", reader);
        }
    }
    const int fd = open(kTeskImgNetCtlPath, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : -3;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !procfs_same_file(path, opened)) {
        close(fd);
        return 1;
    }
    // The kernel drops the lock when its owner ends, however it ends.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        const pid_t locker = lock_holder(opened);
        // No server holds this FIFO (none of this build: the server lock is ours; none of an older
        // one: nobody of the owner's user reads it), so whoever holds its lock is keeping servers
        // out. Root replaces the FIFO; the holder keeps a lock on a FIFO without a name.
        if (e == EWOULDBLOCK && serverLock && !created) {
            *fdCtl = fresh_fifo_at_path(false);
            if (*fdCtl < 0) return -3;
            explain("teskimgnetsrv: %s was locked by process %lu%s: replaced\n", static_cast<unsigned long>(locker),
                    ", no server");
            return 0;
        }
        return e == EWOULDBLOCK ? refuse_as_held("locked", locker) : -3;
    }
    // An owner removes the path before it ends: a lock won from it must still be the path's.
    if (lstat(kTeskImgNetCtlPath, &path) != 0 || !procfs_same_file(path, opened)) {
        close(fd);
        return 1;
    }
    *fdCtl = fd;
    *tookOver = !created;
    return 0;
}

// The FIFO that a takeover replaced, still read (fifo_left_behind()); -1 when there is none.
int gLeftFd = -1;

// A FIFO taken over is replaced by a new one at the same path, locked before it gets the name: a
// producer that kept the old one's write end sees the path name another FIFO and announces again,
// with a stat and no look at anyone's locks. Our own open of the old FIFO woke any producer blocked
// in opening it for writing, whose record then lands in the old FIFO: it stays open and is read
// too, so that such a record is served and its write never meets a FIFO without a reader (EPIPE,
// or SIGPIPE for a producer that does not ignore it). Should the new FIFO not be made, the old one
// serves on.
void renew_fifo(int* fdCtl) {
    const int fd = fresh_fifo_at_path(false);
    if (fd < 0) return;
    gLeftFd = *fdCtl;
    *fdCtl = fd;
}

}  // namespace

int create_fifo_teskimgnetctl(int* fdCtl) {
    *fdCtl = -1;
    if (geteuid() == 0) {
        if (const int r = take_server_lock(); r < 0) return r;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool tookOver = false;
        const int r = try_lock_fifo(fdCtl, &tookOver);
        if (r == 1) continue;
        if (r < 0) return r;
        gOwnsFifo = 1;
        if (tookOver) renew_fifo(fdCtl);
        if (tookOver && evlog_enabled())
            fprintf(stderr, "teskimgnetsrv: %s was left by a server that is gone: taking it over\n", kTeskImgNetCtlPath);
        return 0;
    }
    return -1;  // the path kept changing under us
}

bool fifo_lock_owned() { return gOwnsFifo != 0; }

int fifo_left_behind() { return gLeftFd; }

int remove_fifo_teskimgnetctl(int* fdCtl) {
    // The path goes while the lock is still held, so no starting server can win a lock on a FIFO that
    // is about to lose its name.
    const int r = gOwnsFifo ? broker_remove_fifo(kTeskImgNetCtlPath) : 0;
    gOwnsFifo = 0;
    if (*fdCtl >= 0) {
        close(*fdCtl);
        *fdCtl = -1;
    }
    if (gLeftFd >= 0) {
        close(gLeftFd);
        gLeftFd = -1;
    }
    return r;
}

