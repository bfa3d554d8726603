// The liveness check: whether the producer still holds its shared-memory object, read from its
// descriptor links under /proc. The detach once it does not is attachment.h.
#pragma once

// 1 closed, 0 still held, -1 pid below 0, -2 reading the descriptor link failed.
int shm_check_user_closed(const char* shmId, int pid, int shmFd);

// Finds the descriptor of process pid that holds shmId. 0 and *shmFd set; -1 pid below 0; -2 the
// descriptor directory cannot be opened; -3 reading it failed; -4 reading a link failed; -5 none.
int shm_get_fd(const char* shmId, int pid, int* shmFd);

// True when the descriptor link text `target` names shmId: the text from its last "/" on begins
// with the whole of shmId.
bool shm_link_matches(const char* target, const char* shmId);
