// The loop, the device list and HubFrames.
#include "core.h"

#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hub_impl.h"
#include "teskimgnetsrv/eventlog.h"

// One thread runs an epoll loop over the wake counter, signals, device listeners and upstream
// connections, and the pointer stored with each descriptor says which handler gets the event.
// open() has to succeed before run(), which returns after stop() or a stopping signal has let the
// upstreams wind down. Frames enter through publish(), which stores them per device, wakes the
// workers and calls the subscribers. Callers on other threads get copies or shared pointers:
// devMutex guards the list of devices, each device's own mutex its frames and published state, and
// lisMutex the subscribers.
HubCore::HubCore(HubCoreConfig cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = std::move(cfg); }

HubCore::~HubCore() {
    for (auto& d : impl_->devs) {
        if (d->listenFd >= 0) close(d->listenFd);
        if (d->up.fd >= 0) close(d->up.fd);
    }
    for (int fd : {impl_->ep, impl_->wakeFd, impl_->sigFd})
        if (fd >= 0) close(fd);
}

// Changes the registration if fd has one and adds it otherwise, so callers need not track which
// applies. Events are level-triggered, so input left unread is reported again on the next wait.
// The loop dereferences p, so it must outlive the registration.
void HubCore::Impl::arm(int fd, HubPoll* p, bool in, bool out) {
    epoll_event ev{};
    ev.events = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u) | EPOLLRDHUP;
    ev.data.ptr = p;
    if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void HubCore::Impl::disarm(int fd) { epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); }

// Wakes that arrive before the loop reads the counter add up in it and are taken as one.
void HubCore::Impl::wake() {
    const uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // Full counter: the loop is awake already.
    }
}

int HubCore::Impl::interest(const HubDev* d) const {
    return d->natives.load() + d->watchers.load();
}

bool HubCore::open(std::string* err) {
    Impl& m = *impl_;
    m.ep = epoll_create1(EPOLL_CLOEXEC);
    m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // With hangup_stops set, SIGQUIT is taken as well, and SIGHUP ends the loop instead of
    // reloading the device file.
    if (m.cfg.hangup_stops) sigaddset(&set, SIGQUIT);
    // Blocked in every thread started later too, so that only the loop takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    m.sigFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m.ep < 0 || m.wakeFd < 0 || m.sigFd < 0) {
        *err = std::string("cannot set up the event loop: ") + std::strerror(errno);
        return false;
    }
    m.arm(m.wakeFd, &m.wakePoll, true, false);
    m.arm(m.sigFd, &m.sigPoll, true, false);
    // The first device that cannot be added fails the whole open; those added before it stay
    // listed, and the destructor closes their listeners.
    for (const HubDevice& d : m.cfg.devices)
        if (!m.add_device(d, err)) return false;
    return true;
}

void HubCore::stop() {
    impl_->stopping = true;
    impl_->wake();
}

void HubCore::Impl::reload() {
    if (cfg.devices_file.empty()) return;
    HubDeviceList next;
    std::string err;
    // The file is read in full before any device is touched, so one that cannot be read leaves the
    // running devices as they were.
    if (!hubdev_read_file(cfg.devices_file, &next, &err)) {
        evlog_line("reload file=%s failed why=\"%s\"", cfg.devices_file.c_str(), err.c_str());
        return;
    }
    HubDeviceList before;
    for (auto& d : devs) before.push_back(d->cfg);
    const HubDeviceDiff diff = hubdev_diff(before, next);
    auto drop = [&](const HubDevice& gone) {
        for (auto& d : devs)
            if (d->cfg.name == gone.name && !d->removed) remove_device(d.get());
    };
    // Drops come before adds because remove_device closes the listening socket at once, which
    // frees the port for a changed device that keeps it. The old record may stay in the list
    // beside its successor until its upstream is idle; lookups by name skip it by its removed
    // flag.
    for (const HubDevice& d : diff.removed) drop(d);
    for (const HubDevice& d : diff.changed) drop(d);
    for (const HubDevice& d : diff.changed)
        if (!add_device(d, &err)) evlog_line("reload device=%s failed why=\"%s\"", d.name.c_str(), err.c_str());
    for (const HubDevice& d : diff.added)
        if (!add_device(d, &err)) evlog_line("reload device=%s failed why=\"%s\"", d.name.c_str(), err.c_str());
    evlog_line("reload file=%s devices=%zu", cfg.devices_file.c_str(), next.size());
}

bool HubCore::Impl::add_device(const HubDevice& cfgd, std::string* err) {
    auto d = std::make_shared<HubDev>();
    d->cfg = cfgd;
    d->server = hubdev_endpoint_text(cfgd.server);
    d->up.poll.obj = d.get();
    // Port 0 means the device has no listener of its own. If listening fails, the record is
    // discarded before it reaches the list.
    if (cfgd.listen.port != 0) {
        d->listenFd = hub_listen(cfgd.listen, err);
        if (d->listenFd < 0) return false;
        arm(d->listenFd, &d->lpoll, true, false);
    }
    std::lock_guard<std::mutex> lk(devMutex);
    devs.push_back(std::move(d));
    return true;
}

void HubCore::Impl::remove_device(HubDev* d) {
    d->removed = true;
    nat_close_all(d, "device removed");
    if (d->listenFd >= 0) {
        disarm(d->listenFd);
        close(d->listenFd);
        // Cleared so that the destructor does not close the number again after the system has
        // given it to another descriptor.
        d->listenFd = -1;
    }
    // The upstream lets go in order (up_tick) and the record goes once it is idle.
}

void HubCore::Impl::set_state(HubDev* d) {
    // A draining connection still counts as up; a stalled one does not, whatever its state.
    const bool up = (d->up.state == HubUpState::Up || d->up.state == HubUpState::Draining) && !d->up.stalled;
    d->serving = up;
    std::lock_guard<std::mutex> lk(d->mutex);
    d->upNow = up;
    d->reasonNow = up ? "" : d->up.reason;
}

void HubCore::Impl::publish(HubDev* d, HubFramePtr f) {
    const auto now = f->arrived;
    d->times.push_back(now);
    while (!d->times.empty() && now - d->times.front() > std::chrono::seconds(2)) d->times.pop_front();
    double fps = 0;
    if (d->times.size() >= 2) {
        const double span = std::chrono::duration<double>(d->times.back() - d->times.front()).count();
        if (span > 0) fps = static_cast<double>(d->times.size() - 1) / span;
    }
    {
        std::lock_guard<std::mutex> lk(d->mutex);
        // The newest frame is the hub's working set; the ones before it are kept for frame.bin only
        // while the memory budget has room for them, the oldest dropped first.
        if (now >= d->holdUntil) {  // nobody asks for frames by number: the newest alone
            d->frames.clear();
            d->kept.clear();
        }
        if (!d->frames.empty()) {
            const HubFramePtr& prev = d->frames.back();
            const size_t bytes = prev->samples ? prev->samples->size() : 0;
            HubCharge c;
            while (!c.take(bytes, false, true) && !d->kept.empty()) {
                d->frames.pop_front();
                d->kept.pop_front();
            }
            if (c || bytes == 0) d->kept.push_back(std::move(c));
            else d->frames.pop_back();
        }
        d->frames.push_back(f);
        while (d->frames.size() > 1 && now - d->frames.front()->arrived > kHubFramesHeld) {
            d->frames.pop_front();
            d->kept.pop_front();
        }
        d->fps = fps;
    }
    nat_wake_all();
    // A copy, so that a listener may drop its own or another's handle while called.
    std::lock_guard<std::recursive_mutex> lk(lisMutex);
    const auto now_listening = listeners;
    for (auto& [id, l] : now_listening)
        if (listeners.count(id) != 0) l(d->cfg.name, f);
}

void HubCore::run() {
    Impl& m = *impl_;
    m.nat_start_workers();
    auto lastTick = HubClock::now();
    auto lastTrim = lastTick;
    bool leaving = false;
    HubClock::time_point leaveBy{};
    for (;;) {
        epoll_event evs[256];
        const int n = epoll_wait(m.ep, evs, 256, 20);
        for (int i = 0; i < n; ++i) {
            auto* p = static_cast<HubPoll*>(evs[i].data.ptr);
            switch (p->kind) {
            case HubPoll::Wake: {
                uint64_t v;
                while (read(m.wakeFd, &v, sizeof v) > 0) {
                }
                break;
            }
            case HubPoll::Signal: {
                signalfd_siginfo si;
                while (read(m.sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                    if (si.ssi_signo == SIGHUP && !m.cfg.hangup_stops)
                        m.reload();
                    else
                        m.stopping = true;
                }
                break;
            }
            case HubPoll::Listener: m.nat_accept(static_cast<HubDev*>(p->obj)); break;
            case HubPoll::Upstream: m.up_event(static_cast<HubDev*>(p->obj), evs[i].events); break;
            case HubPoll::Client: break;  // the workers' own
            }
        }
        const auto now = HubClock::now();
        if (m.stopping && !leaving) {
            // Let every device go in order: no reply of a request already sent is left unread (the
            // server would fail to send it and end), bounded so that SIGTERM ends the hub within a second.
            leaving = true;
            // 600 ms leaves the HTTP side and the workers the rest of the second to close.
            leaveBy = now + std::chrono::milliseconds(600);
            m.nat_wake_all();  // the workers close their clients
        }
        if (now - lastTrim >= std::chrono::seconds(1)) {
            // What clients held and let go goes back to the system: the large buffers are mappings of
            // their own already (main.cpp); this gives back the pages of small ones freed in bulk (a
            // thousand connections' buffers), a walk of the free lists that costs well under 1 ms.
            lastTrim = now;
            malloc_trim(0);
        }
        if (now - lastTick >= std::chrono::milliseconds(10) || n == 0 || leaving) {
            lastTick = now;
            for (size_t i = 0; i < m.devs.size(); ++i) m.up_tick(m.devs[i].get(), now);
            std::lock_guard<std::mutex> lk(m.devMutex);
            std::erase_if(m.devs, [](const std::shared_ptr<HubDev>& d) {
                return d->removed && d->up.state == HubUpState::Idle;
            });
        }
        if (leaving) {
            bool busy = false;
            for (auto& d : m.devs) busy = busy || d->up.state != HubUpState::Idle;
            if (!busy || now >= leaveBy) break;
        }
    }
    m.nat_stop_workers();
}

std::vector<HubDeviceInfo> HubCore::devices() const {
    std::vector<HubDeviceInfo> out;
    std::lock_guard<std::mutex> lk(impl_->devMutex);
    for (auto& d : impl_->devs) {
        if (d->removed) continue;
        HubDeviceInfo i;
        i.name = d->cfg.name;
        i.server = d->server;
        i.watchers = d->watchers.load();
        i.attempts = d->attempts.load();
        i.connections = d->connections.load();
        // The device's mutex is taken inside devMutex; code that needs both must keep this order
        // or risk a deadlock.
        std::lock_guard<std::mutex> dl(d->mutex);
        i.up = d->upNow;
        i.reason = d->reasonNow;
        // The stored rate changes only when a frame is published, so it would stay at its last
        // value after the connection is lost.
        i.fps = d->upNow ? d->fps : 0;
        i.native_clients = d->natives.load();
        if (!d->frames.empty()) i.latest = d->frames.back();
        out.push_back(std::move(i));
    }
    return out;
}

namespace {
// The shared pointer keeps the record alive after the list lock is released, even if the loop
// erases the device in the meantime.
std::shared_ptr<HubDev> find_dev(const HubCore::Impl& m, const std::string& name) {
    std::lock_guard<std::mutex> lk(m.devMutex);
    for (auto& d : m.devs)
        if (!d->removed && d->cfg.name == name) return d;
    return nullptr;
}
}  // namespace

HubFramePtr HubCore::latest(const std::string& device) const {
    auto d = find_dev(*impl_, device);
    if (!d) return nullptr;
    std::lock_guard<std::mutex> lk(d->mutex);
    return d->frames.empty() ? nullptr : d->frames.back();
}

HubFramePtr HubCore::frame(const std::string& device, uint64_t seq) const {
    auto d = find_dev(*impl_, device);
    if (!d) return nullptr;
    std::lock_guard<std::mutex> lk(d->mutex);
    // In order of their numbers: hundreds a second of a fast device are held.
    auto it = std::lower_bound(d->frames.begin(), d->frames.end(), seq,
                               [](const HubFramePtr& f, uint64_t s) { return f->seq < s; });
    return it != d->frames.end() && (*it)->seq == seq ? *it : nullptr;
}

std::shared_ptr<void> HubCore::watch(const std::string& device, const ImgNetRequest& /*view*/) {
    // The fetch rule takes the whole image whatever the view: interest is a count.
    auto d = find_dev(*impl_, device);
    if (!d) return nullptr;
    d->watchers.fetch_add(1);
    impl_->wake();
    Impl* m = impl_.get();
    // The integer is a dummy; what matters is the deleter, which lowers the count once, when the
    // last copy of the handle goes. It keeps the device record alive but holds the core by plain
    // pointer, so the handle must be released before the HubCore is destroyed.
    return std::shared_ptr<void>(new int(0), [d, m](void* p) {
        delete static_cast<int*>(p);
        d->watchers.fetch_sub(1);
        m->wake();
    });
}

void HubCore::hold_frames(const std::string& device, std::chrono::steady_clock::time_point until) {
    auto d = find_dev(*impl_, device);
    if (!d) return;
    std::lock_guard<std::mutex> lk(d->mutex);
    d->holdUntil = std::max(d->holdUntil, until);
}

std::shared_ptr<void> HubCore::subscribe(Listener listener) {
    Impl* m = impl_.get();
    std::lock_guard<std::recursive_mutex> lk(m->lisMutex);
    const uint64_t id = m->nextListener++;
    m->listeners.emplace(id, std::move(listener));
    // Releasing the handle on another thread waits for a round of calls in progress, so the
    // listener is not called once the release returns. Within a listener the recursive lock lets
    // it through at once. This handle too must go before the HubCore.
    return std::shared_ptr<void>(new int(0), [m, id](void* p) {
        delete static_cast<int*>(p);
        std::lock_guard<std::recursive_mutex> l2(m->lisMutex);
        m->listeners.erase(id);
    });
}
