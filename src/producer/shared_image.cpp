// The shared image: a fresh POSIX shared-memory object sized and mapped by the server's own layout
// rules, its name, and the announcement handed to the keeper (keeper.cpp).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/procfs.h"
#include "internal.h"

namespace teskimgnet {

using namespace producer_detail;

bool SharedImage::name_valid(const std::string& name, std::string* err) {
    // The server compares the name with the last component of a /proc link, slash included, so a
    // second slash or a missing first one would make it detach the image at once.
    if (name.empty() || name[0] != '/') {
        *err = "shared-memory name \"" + name + "\" must begin with \"/\"";
        return false;
    }
    if (name.size() < 2) {
        *err = "shared-memory name \"/\" is empty after its \"/\"";
        return false;
    }
    if (name.size() > kShmIdSize - 1) {
        *err = "shared-memory name is " + std::to_string(name.size()) + " characters long, at most " +
               std::to_string(kShmIdSize - 1) + " fit";
        return false;
    }
    if (name.find('/', 1) != std::string::npos) {
        *err = "shared-memory name \"" + name + "\" holds a \"/\" after the first character";
        return false;
    }
    if (name.find('\0') != std::string::npos) {
        *err = "shared-memory name holds a zero byte";
        return false;
    }
    return true;
}

SharedImage::SharedImage() = default;

SharedImage::~SharedImage() { withdraw(); }

SharedImage::SharedImage(SharedImage&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::exchange(other.named_, false)),
      dev_(std::exchange(other.dev_, 0)),
      ino_(std::exchange(other.ino_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      layout_(std::exchange(other.layout_, img_layout_t{})),
      type_(std::exchange(other.type_, 0)),
      dx_(std::exchange(other.dx_, 0)),
      dy_(std::exchange(other.dy_, 0)),
      pitch_(std::exchange(other.pitch_, 0)),
      watch_(std::move(other.watch_)) {
    other.name_.clear();
}

SharedImage& SharedImage::operator=(SharedImage&& other) noexcept {
    if (this != &other) {
        withdraw();
        name_ = std::move(other.name_);
        other.name_.clear();
        fd_ = std::exchange(other.fd_, -1);
        named_ = std::exchange(other.named_, false);
        dev_ = std::exchange(other.dev_, 0);
        ino_ = std::exchange(other.ino_, 0);
        base_ = std::exchange(other.base_, nullptr);
        layout_ = std::exchange(other.layout_, img_layout_t{});
        type_ = std::exchange(other.type_, 0);
        dx_ = std::exchange(other.dx_, 0);
        dy_ = std::exchange(other.dy_, 0);
        pitch_ = std::exchange(other.pitch_, 0);
        watch_ = std::move(other.watch_);
    }
    return *this;
}

int SharedImage::create(const std::string& name, U32 type, I32 dx, I32 dy, I32 pitch, std::string* err,
                        ExistingName existing) {
    if (base_ != nullptr || fd_ >= 0 || named_) {
        *err = "this SharedImage already holds " + name_ + "; withdraw it first";
        return -1;
    }
    if (!name_valid(name, err)) return -1;
    img_layout_t layout{};
    switch (img_layout(type, dx, dy, pitch, &layout)) {
    case IMG_LAYOUT_OK:
        break;
    case IMG_LAYOUT_BAD_TYPE:
        *err = "image type " + std::to_string(type) + " is not a known type";
        return -1;
    default:
        *err = "bad image dimensions " + std::to_string(dx) + "x" + std::to_string(dy) + " pitch " +
               std::to_string(pitch) + " for type " + std::to_string(type) +
               " (need 0 <= width <= pitch, height and pitch above 0, at most 2 GiB in all)";
        return -1;
    }

    // Always a fresh object: resizing one that exists would pull the pages from under whoever maps it
    // (its producer, the server) and end them with SIGBUS. An existing name is taken only when no
    // other process holds its object, or when the caller asks to replace it; the old object then
    // lives on, nameless, for as long as anybody holds or maps it.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt == 2) {
            *err = errno == EEXIST ? "shared-memory name " + name + " keeps being created by someone else"
                                   : errno_text("cannot create shared memory", name, errno);
            return -1;
        }
        std::vector<pid_t> holders;
        std::string why;
        if (shm_name_holders(name, &holders, &why) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile: try again
            *err = "shared-memory name " + name + " exists and cannot be looked at: " + why;
            return -1;
        }
        if (!holders.empty() && existing == ExistingName::Refuse) {
            char comm[64];
            *err = "shared-memory name " + name + " is in use by process " + std::to_string(holders[0]) + " (" +
                   procfs_comm(holders[0], comm, sizeof comm) + ")" +
                   (holders.size() > 1 ? " and " + std::to_string(holders.size() - 1) + " more" : "");
            return -1;
        }
        if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
            *err = errno_text("cannot remove the name of the existing shared memory", name, errno);
            return -1;
        }
    }
    auto fail = [&](const char* what) {
        const int e = errno;
        close(fd);
        shm_unlink(name.c_str());
        *err = errno_text(what, name, e);
        return -1;
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("cannot look at");
    if (ftruncate(fd, layout.bytes) != 0) return fail("cannot set the size of");
    void* base = mmap(nullptr, static_cast<size_t>(layout.bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail("cannot map");

    name_ = name;
    fd_ = fd;
    named_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    base_ = static_cast<U8*>(base);
    layout_ = layout;
    type_ = type;
    dx_ = dx;
    dy_ = dy;
    pitch_ = pitch;
    return 0;
}

int SharedImage::announce(std::string* err, const char* fifoPath) {
    if (base_ == nullptr || fd_ < 0) {
        *err =
            base_ == nullptr ? "no image to announce" : "the descriptor of " + name_ + " is closed already";
        return -1;
    }
    // The server opens the object by its name and sets it to this record's size: a record for a name
    // that now names another producer's object would resize that object under its owner.
    if (!holds_name()) {
        *err = named_ ? name_lost_text(name_) : "the name " + name_ + " was removed already";
        return -1;
    }
    TeskImgNetCtl ctl{};
    ctl.pid = static_cast<int>(getpid());
    std::memcpy(ctl.shmId, name_.data(), name_.size());  // name_valid keeps room for the terminator
    ctl.shmFd = fd_;
    ctl.img = descriptor();
    if (!watch_) watch_ = std::make_unique<Watch>();
    Watch& w = *watch_;
    const std::lock_guard<std::mutex> g(w.m);
    w.fifoPath = fifoPath;
    w.name = name_;
    w.objDev = dev_;
    w.objIno = ino_;
    w.lost = false;
    ctl_encode(ctl, w.rec);
    const AnnounceState r = w.write_fresh(err);
    w.last = r;
    // A FIFO that stayed full keeps the record pending: keep_announced() or the keeper writes it once
    // the server reads again.
    w.announced = r == AnnounceState::Kept || (r == AnnounceState::Failed && w.full);
    return r == AnnounceState::Kept ? 0 : -1;
}

void SharedImage::on_fifo_full(std::function<void(const std::string&)> note) {
    if (!watch_) watch_ = std::make_unique<Watch>();
    const std::lock_guard<std::mutex> g(watch_->m);
    watch_->waitNote = std::move(note);
}

AnnounceState SharedImage::keep_announced(std::string* err) {
    if (!watch_) {
        set_err(err, "nothing announced yet");
        return AnnounceState::NotAnnounced;
    }
    return watch_->keep(err);
}

int SharedImage::start_keeper(std::string* err, int interval_ms) {
    if (!watch_ || !watch_->announced) {
        set_err(err, "nothing announced yet: announce first");
        return -1;
    }
    return watch_->start_keeper(interval_ms, err);
}

void SharedImage::stop_keeper() {
    if (watch_) watch_->stop_keeper();
}

bool SharedImage::keeper_running() const { return watch_ && watch_->keeper_running(); }

AnnounceState SharedImage::last_state() const {
    if (!watch_) return AnnounceState::NotAnnounced;
    const std::lock_guard<std::mutex> g(watch_->m);
    return watch_->last;
}

bool SharedImage::holds_name() const {
    struct stat st {};
    return named_ && object_identity(name_, &st) && procfs_same_file(st, dev_, ino_);
}

void SharedImage::close_descriptor() {
    watch_.reset();  // stops the keeper: a closed descriptor must not be announced again
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void SharedImage::remove_name() {
    // The server removes the name itself once it sees the descriptor closed, so ENOENT means done;
    // a name that meanwhile names another producer's object is left to that producer.
    if (named_) {
        if (holds_name()) shm_unlink(name_.c_str());
        named_ = false;
    }
}

void SharedImage::withdraw() {
    // Closing the descriptor is what the server watches for; the mapping can go last.
    close_descriptor();
    remove_name();
    if (base_ != nullptr) {
        munmap(base_, static_cast<size_t>(layout_.bytes));
        base_ = nullptr;
    }
    layout_ = img_layout_t{};
    type_ = 0;
    dx_ = dy_ = pitch_ = 0;
    dev_ = 0;
    ino_ = 0;
}

U8* SharedImage::plane(int i) const {
    if (base_ == nullptr || i < 0 || i > 2 || layout_.offset[i] < 0) return nullptr;
    return base_ + layout_.offset[i];
}

image SharedImage::descriptor() const {
    if (base_ == nullptr) return imgNull;
    return image{plane(0), type_, dx_, dy_, pitch_, plane(1), plane(2)};
}

}  // namespace teskimgnet
