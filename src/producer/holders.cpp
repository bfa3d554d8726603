// /proc scanning for the producer helper: who holds a shared-memory object.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/procfs.h"
#include "internal.h"

namespace teskimgnet {

namespace producer_detail {

// Turns a shared-memory name into the device and inode of its object and looks for that pair among
// the processes in /proc. shm_name_holders gets the pair from object_identity, which opens the
// object; name_identity reads it from the path alone, as the keeper's check does. The text helpers
// build the messages for both.
std::string errno_text(const char* what, const std::string& subject, int e) {
    return std::string(what) + " " + subject + ": " + std::strerror(e);
}

void set_err(std::string* err, std::string text) {
    if (err != nullptr) *err = std::move(text);
}

std::string name_lost_text(const std::string& name) {
    return "the name " + name + " no longer names this image: another producer took it over";
}

bool object_identity(const std::string& name, struct stat* st, int* err) {
    const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        if (err != nullptr) *err = errno;
        return false;
    }
    const bool ok = fstat(fd, st) == 0;
    // errno is taken before close, which may overwrite it.
    if (!ok && err != nullptr) *err = errno;
    close(fd);
    return ok;
}

bool name_identity(const std::string& name, struct stat* st) {
    // glibc keeps the objects that shm_open names in /dev/shm.
    const size_t first = name.find_first_not_of('/');
    // An empty name or one of slashes alone is refused; "/cam" becomes /dev/shm/cam.
    if (first == std::string::npos) return false;
    return lstat(("/dev/shm/" + name.substr(first)).c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace producer_detail

using namespace producer_detail;

// Returns 0 with an empty list when no holder is visible; the calling process is not left out.
int shm_name_holders(const std::string& name, std::vector<pid_t>* pids, std::string* err) {
    pids->clear();
    struct stat obj {};
    int e = 0;
    if (!object_identity(name, &obj, &e)) {
        set_err(err, errno_text("cannot open shared memory", name, e));
        // Building the message may change errno, and create() retries on ENOENT.
        errno = e;
        return -1;
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        set_err(err, errno_text("cannot read", "/proc", errno));
        return -1;
    }
    while (const dirent* p = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        // "self" parses to 0 and is skipped; "1234" passes.
        if (pid <= 0 || *end != '\0') continue;
        // Processes that are gone, or not ours to look at, hold nothing we can see.
        if (procfs_holds(static_cast<int>(pid), obj.st_dev, obj.st_ino)) pids->push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    // readdir promises no order; create() names the first entry, now the lowest pid.
    std::sort(pids->begin(), pids->end());
    return 0;
}

}  // namespace teskimgnet
