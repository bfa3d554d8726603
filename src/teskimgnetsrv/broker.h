// The broker: the server's one helper process. The serving process (listener, requests, FIFO records,
// sampling) gives up every privilege at start-up; what needs privilege to look at or touch another
// user's processes and objects is asked of the broker, a child forked before the drop that answers
// these few questions and nothing else, one fixed-size message each, over a socket pair:
//   - how does process P hold descriptor N, if it holds the file dev:ino there;
//   - does P hold the file dev:ino for writing (one capped pass over its descriptors);
//   - open the object NAME in /dev/shm (its descriptor comes back by SCM_RIGHTS);
//   - remove the name NAME if it still names dev:ino;
//   - remove the control FIFO's path if it still names the server's FIFO (the stop signal's clean-up,
//     on a channel of its own so that a handler never reads another question's answer).
// Descriptors are compared by the identity /proc/P/fdinfo shows (the mount's device from P's own
// mountinfo, and the inode), so no answer ever follows a link into a file system P controls.
//
// While no broker runs (the unit tests, and a process before broker_start) each call answers itself
// with the same code, with the caller's own rights.
#pragma once

#include <sys/types.h>

// Descriptors read in one pass over a process's descriptors; a process that holds more is refused.
inline constexpr int kBrokerMaxFds = 1024;

enum : int {
    BROKER_NOT_HELD = -1,   // broker_fd_holds: not that file at that descriptor (or nothing to read)
    BROKER_FAILED = -2,     // the broker could not be asked (it is gone): the server cannot go on
    BROKER_TOO_MANY = -3,   // broker_holds_for_writing: more descriptors than one pass reads
};

// How process pid holds descriptor fd, when that descriptor holds the file dev:ino: O_RDONLY,
// O_WRONLY or O_RDWR; BROKER_NOT_HELD otherwise (no such process or descriptor, another file, a
// descriptor whose identity cannot be read); BROKER_FAILED.
int broker_fd_holds(int pid, int fd, dev_t dev, ino_t ino);

// 1 when process pid holds the file dev:ino open for writing, 0 when not, BROKER_TOO_MANY when it
// holds more than kBrokerMaxFds descriptors, BROKER_FAILED.
int broker_holds_for_writing(int pid, dev_t dev, ino_t ino);

// Opens the object /dev/shm/NAME (leading slashes skipped, one component) with `access` (O_RDWR or
// O_RDONLY), never following a link and never waiting on a lease. The descriptor, or -1 with errno
// (EIO: the broker could not be asked).
int broker_open_object(const char* name, int access);

// Removes the name /dev/shm/NAME if it still refers to the file dev:ino. 0 removed or already gone,
// 1 the name refers to another file (left), -1 with errno.
int broker_unlink_object(const char* name, dev_t dev, ino_t ino);

// Forks the broker. `fifoFd` is the server's control FIFO: the broker remembers which file it is (for
// broker_remove_fifo) and, like every other descriptor of the server's, closes it. The broker keeps
// only the capabilities its answers need and ends with the serving process (its socket's end, and a
// parent-death signal). 0, or -1 with nothing started.
int broker_start(int fifoFd);

// True once broker_start succeeded in this process.
bool broker_running();

// Removes the control FIFO's path if it still names the server's FIFO: through the broker when one
// runs, else directly. Async-signal-safe. The removal's result, 0 or -1.
int broker_remove_fifo(const char* path);
