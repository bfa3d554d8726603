// Whether the producer still holds its shared-memory object, and the detach once it does not.
#pragma once

#include <sys/types.h>

#include "core/procfs.h"
#include "core/record.h"

// 1 closed, 0 still held, -1 pid below 0, -2 reading the descriptor link failed.
int shm_check_user_closed(const char* shmId, int pid, int shmFd);

// Finds the descriptor of process pid that holds shmId. 0 and *shmFd set; -1 pid below 0; -2 the
// descriptor directory cannot be opened; -3 reading it failed; -4 reading a link failed; -5 none.
int shm_get_fd(const char* shmId, int pid, int* shmFd);

// True when the descriptor link text `target` names shmId: the text from its last "/" on begins
// with the whole of shmId.
bool shm_link_matches(const char* target, const char* shmId);

// The object behind the attached mapping, noted at attach: the detach removes the name only while it
// still refers to that object. shm_forget_attached after the mapping is released.
void shm_note_attached(const ProcFileId& id);
void shm_forget_attached();

// The detach steps, named by the loop's step numbers so that it can compose its result.
enum : int {
    SHM_DETACH_STEP_TYPE = 2,    // the type lookup failed: its negative result
    SHM_DETACH_STEP_UNMAP = 3,   // munmap failed: -1
    SHM_DETACH_STEP_UNLINK = 4,  // shm_unlink failed with an error other than ENOENT: -1
};

// The detach steps on the live record: unmap the image with the length it was mapped with, remove
// the object's name (ENOENT counts as done) unless it now refers to another object than the one
// attached, reset the record. 0, or the failing step's negative
// result with *step naming the step; until the reset the record is left as it was.
int shm_detach(TeskImgNetCtl* ctl, int* step);

// The detach without the name: for a mapping the guard found broken (the producer shrank or
// truncated its object, or its pages could not be supplied). The producer may still hold the object
// and announce it again, so its name stays. 0, or the failing step's result as for shm_detach.
int shm_release(TeskImgNetCtl* ctl, int* step);
