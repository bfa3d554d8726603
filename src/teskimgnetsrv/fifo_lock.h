// The single-instance lock: the control FIFO itself, held with an exclusive flock while the server
// runs (the kernel drops it however the server ends). With the event log on, a refusal says on
// standard error who holds it.
#pragma once

// Where a server started as root keeps the lock that decides whether a server runs: a directory of
// root's (0755) holding the file "lock" (0600), next to the FIFO. The FIFO stays the sign producers
// look for, and keeps its own flock for the servers and producer helpers that look there.
inline constexpr const char* kLockDir = "/var/lock/teskimgnetsrv";

// Creates and opens the control FIFO and takes its lock (an exclusive flock held while the server
// runs). A FIFO of our own user whose lock nobody holds, and that no process of our user holds for
// reading, was left by a server that is gone: it is taken over (one line on stderr with the log on). 0; -1 creation failed; -2 the path exists and is not ours to
// take (message printed: its lock is held, or it is not a FIFO, or another user's); -3 opening or
// locking the FIFO failed (the path stays: the next start takes it over).
int create_fifo_teskimgnetctl(int* fdCtl);

// Closes *fdCtl if open and, if this process owns the lock, removes the FIFO path; the removal's
// result (0 when there was nothing of ours to remove).
int remove_fifo_teskimgnetctl(int* fdCtl);

// The FIFO that a takeover replaced at the path, held and read after the current one (records of
// producers that opened it just before it lost its name); -1 when none.
int fifo_left_behind();

// True once this process holds the lock: only the lock's owner ever removes the FIFO path. Safe in a
// signal handler.
bool fifo_lock_owned();
