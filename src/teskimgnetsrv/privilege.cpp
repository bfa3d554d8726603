#include "privilege.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "broker.h"
#include "capabilities.h"
#include "eventlog.h"

namespace {

struct Target {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Target target_user() {
    Target t;
    for (const char* name : {kServerUser, kFallbackUser}) {
        if (const passwd* pw = getpwnam(name); pw != nullptr && pw->pw_uid != 0) {
            t.uid = pw->pw_uid;
            t.gid = pw->pw_gid;
            break;
        }
    }
    return t;
}

int refuse(const char* why) {
    if (evlog_enabled()) fprintf(stderr, "teskimgnetsrv: %s\n", why);
    return -4;
}

}  // namespace

int srv_separate(int fifoFd) {
    const bool root = geteuid() == 0 || getuid() == 0;
    const Target t = root ? target_user() : Target{};
    if (broker_start(fifoFd) != 0) return refuse("cannot start the broker process");
    if (root) {
        // The bounding set goes while CAP_SETPCAP is still effective; setresuid then clears the rest.
        caps_drop_bounding(0);
        if (setgroups(0, nullptr) != 0 || setresgid(t.gid, t.gid, t.gid) != 0 || setresuid(t.uid, t.uid, t.uid) != 0)
            return refuse("cannot give up root");
    }
    if (caps_keep_only(0) != 0) return refuse("cannot give up its capabilities");
    // The way back must be closed: a kernel or filter that let the ids go back would undo the drop.
    if (root && (setresuid(0, 0, 0) == 0 || setresgid(0, 0, 0) == 0)) return refuse("could become root again");
    return 0;
}
