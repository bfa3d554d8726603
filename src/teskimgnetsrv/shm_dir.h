// Where the C library keeps the objects that shm_open names; the server opens them relative to it,
// so that it chooses the open flags itself.
#pragma once

inline constexpr const char* kShmDir = "/dev/shm";
