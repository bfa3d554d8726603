// Privilege separation at start-up: the broker (broker.h) is forked with what its answers need, and
// the serving process gives up the rest for good before it serves anything.
#pragma once

#include <sys/types.h>

// The user the serving process becomes when started as root: the package's system user, or, where
// that user does not exist (the server started by hand), the conventional unprivileged one.
inline constexpr const char* kServerUser = "teskimgnet";
inline constexpr const char* kFallbackUser = "nobody";

// Starts the broker for the control FIFO fifoFd, then drops this process's privileges: as root, to
// kServerUser (else kFallbackUser, else uid and gid 65534) with that user's group and no
// supplementary groups; in any case no capability in any set and no_new_privs. 0, or -4 (a line on
// standard error when the event log is on) when either failed.
int srv_separate(int fifoFd);
