// The process frame: the command line and the stop signals. The FIFO lock is fifo_lock.h.
#pragma once

#include "core/types.h"

inline constexpr I32 kDefaultRestMs = 40;

// Sets *rest_ms from argv[1] (atoll-style, low 32 bits kept), 40 without an argument. Prints the
// usage text and returns -1 when argv[1] does not begin with a decimal digit; 0 otherwise.
I32 process_opts(int argc, char** argv, I32* rest_ms);

// Installs sig_handler for SIGINT, SIGTERM and SIGQUIT; -1 as soon as one installation fails.
int install_stop_signals();

// Removes the FIFO path if this process owns its lock, then ends the process by that very signal.
// Async-signal-safe.
void sig_handler(int signo);
