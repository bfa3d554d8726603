// The process frame: command line, single-instance FIFO lock and stop signals.
#pragma once

#include "core/types.h"

inline constexpr I32 kDefaultRestMs = 40;

// Sets *rest_ms from argv[1] (atoll-style, low 32 bits kept), 40 without an argument. Prints the
// usage text and returns -1 when argv[1] does not begin with a decimal digit; 0 otherwise.
I32 process_opts(int argc, char** argv, I32* rest_ms);

// Creates and opens the control FIFO and takes its lock (an exclusive flock held while the server
// runs). A FIFO of our own user whose lock nobody holds was left by a server that is gone: it is
// taken over, with one line on stderr. 0; -1 creation failed; -2 the path exists and is not ours to
// take (message printed: its lock is held, or it is not a FIFO, or another user's); -3 opening or
// locking the FIFO failed (the path stays: the next start takes it over).
int create_fifo_teskimgnetctl(int* fdCtl);

// Closes *fdCtl if open and, if this process owns the lock, removes the FIFO path; the removal's
// result (0 when there was nothing of ours to remove).
int remove_fifo_teskimgnetctl(int* fdCtl);

// Installs sig_handler for SIGINT, SIGTERM and SIGQUIT; -1 as soon as one installation fails.
int install_stop_signals();

void sig_handler(int signo);
