// Whether the producer still holds its shared-memory object, and the detach once it does not.
#pragma once

#include "teskimgnet.h"

// 1 closed, 0 still held, -1 pid below 0, -2 reading the descriptor link failed.
int shm_check_user_closed(const char* shmId, int pid, int shmFd);

// Finds the descriptor of process pid that holds shmId. 0 and *shmFd set; -1 pid below 0; -2 the
// descriptor directory cannot be opened; -3 reading it failed; -4 reading a link failed; -5 none.
int shm_get_fd(const char* shmId, int pid, int* shmFd);

// True when the descriptor link text `target` names shmId: the text from its last "/" on begins
// with the whole of shmId.
bool shm_link_matches(const char* target, const char* shmId);

// Detach result codes of their own; a failed type lookup gives that lookup's negative result.
enum : int {
    SHM_DETACH_ERR_UNMAP = -1,
    SHM_DETACH_ERR_UNLINK = -4,
};

// The detach steps on the live record: unmap the image, remove the object's name (ENOENT counts as
// done), reset the record. On failure the record is left as it was.
int shm_detach(TeskImgNetCtl* ctl);
