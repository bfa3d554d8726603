/*
 * Moves the calling process into new mount and network namespaces, then fills them with what a
 * server needs: empty tmpfs mounts and a working loopback interface. isolate() tries the direct
 * way first and falls back to enter_as_user() when the kernel refuses. Each step reports through a
 * string, empty for success, and the first failure ends the sequence. The order matters, because
 * mounting and raising the interface need the rights gained in the new namespaces.
 */
#include "isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

bool gIsolated = false;

// Reads errno when called, so it has to follow the failing call before anything else can change
// it.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a short write counts as a failure and is
    // not continued.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Without CAP_SYS_ADMIN: a user namespace in which the caller is root, then the others inside it.
std::string enter_as_user() {
    // Both ids are read before unshare: in a new user namespace without a map, getuid() and
    // getgid() return the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
        return errno_text("creating a user, mount and network namespace");
    // An unprivileged process may write gid_map only after setgroups is denied. For uid 1000 the
    // map is "0 1000 1": one id, root inside and 1000 outside.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return errno_text("mapping the user into its namespace");
    return {};
}

std::string mount_tmpfs(const char* path) {
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) return errno_text(std::string("resolving ") + path);
    if (mount("tmpfs", real, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return errno_text(std::string("mounting a tmpfs on ") + real);
    return {};
}

std::string loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket");
    ifreq ifr{};
    // The zeroed ifreq and the bound of IFNAMSIZ - 1 keep the name terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that adding IFF_UP keeps the others.
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    // The text is made before close(), which could overwrite errno.
    const std::string err = rc == 0 ? std::string() : errno_text("bringing the loopback interface up");
    close(fd);
    return err;
}

}  // namespace

std::string isolate() {
    if (gIsolated) return {};
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        const std::string direct = errno_text("creating a mount and network namespace");
        // Both reasons are reported if this fails too, since the first alone would not explain why
        // the fallback did not help.
        const std::string viaUser = enter_as_user();
        if (!viaUser.empty()) return direct + "; " + viaUser;
    }
    // From here on the process is in new namespaces: a failure leaves it half set up, so the caller
    // must not run the tests (the real paths are not reachable through a broken setup anyway).
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making the mounts private");
    for (const char* p : {"/var/lock", "/dev/shm"})
        if (std::string e = mount_tmpfs(p); !e.empty()) return e;
    if (std::string e = loopback_up(); !e.empty()) return e;
    // Set only after every step, so a half-finished setup never reads as isolated; later calls
    // return at once instead of stacking namespaces.
    gIsolated = true;
    return {};
}

bool isolated() { return gIsolated; }

bool isolate_or_explain() {
    const std::string why = isolate();
    if (!why.empty())
        std::fprintf(stderr,
                     "e2e: cannot run in a private namespace (%s); tests that need the fixed port and "
                     "FIFO path run only where both are free and /var/lock is writable\n",
                     why.c_str());
    return isolated();
}

}  // namespace e2e
