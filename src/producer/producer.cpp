#include "producer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

std::string errno_text(const char* what, const std::string& subject, int e) {
    return std::string(what) + " " + subject + ": " + std::strerror(e);
}

}  // namespace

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

SharedImage::~SharedImage() { release(); }

SharedImage::SharedImage(SharedImage&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      named_(std::exchange(other.named_, false)),
      base_(std::exchange(other.base_, nullptr)),
      layout_(std::exchange(other.layout_, img_layout_t{})),
      type_(std::exchange(other.type_, 0)),
      dx_(std::exchange(other.dx_, 0)),
      dy_(std::exchange(other.dy_, 0)),
      pitch_(std::exchange(other.pitch_, 0)) {
    other.name_.clear();
}

SharedImage& SharedImage::operator=(SharedImage&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        other.name_.clear();
        fd_ = std::exchange(other.fd_, -1);
        named_ = std::exchange(other.named_, false);
        base_ = std::exchange(other.base_, nullptr);
        layout_ = std::exchange(other.layout_, img_layout_t{});
        type_ = std::exchange(other.type_, 0);
        dx_ = std::exchange(other.dx_, 0);
        dy_ = std::exchange(other.dy_, 0);
        pitch_ = std::exchange(other.pitch_, 0);
    }
    return *this;
}

int SharedImage::create(const std::string& name, U32 type, I32 dx, I32 dy, I32 pitch, std::string* err) {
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

    // Tell a fresh object from one that existed before, so that a failure removes only what this call
    // made. Someone else's object keeps its name; it is not set back to its old size when the mapping
    // fails after the resize, since what a shrink cut off could not be brought back anyway.
    bool created = true;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = shm_open(name.c_str(), O_RDWR, 0600);
    }
    if (fd < 0) {
        *err = errno_text("cannot open shared memory", name, errno);
        return -1;
    }
    auto fail = [&](const char* what) {
        const int e = errno;
        close(fd);
        if (created) shm_unlink(name.c_str());
        *err = errno_text(what, name, e);
        return -1;
    };
    if (ftruncate(fd, layout.bytes) != 0) return fail("cannot set the size of");
    void* base = mmap(nullptr, static_cast<size_t>(layout.bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail("cannot map");

    name_ = name;
    fd_ = fd;
    named_ = true;
    base_ = static_cast<U8*>(base);
    layout_ = layout;
    type_ = type;
    dx_ = dx;
    dy_ = dy;
    pitch_ = pitch;
    return 0;
}

int SharedImage::announce(std::string* err, const char* fifoPath) const {
    if (base_ == nullptr || fd_ < 0) {
        *err =
            base_ == nullptr ? "no image to announce" : "the descriptor of " + name_ + " is closed already";
        return -1;
    }
    TeskImgNetCtl ctl{};
    ctl.pid = static_cast<int>(getpid());
    std::memcpy(ctl.shmId, name_.data(), name_.size());  // name_valid keeps room for the terminator
    ctl.shmFd = fd_;
    ctl.img = descriptor();
    std::array<U8, kTeskImgNetCtlSize> rec{};
    ctl_encode(ctl, rec);

    // Without blocking: a FIFO nobody reads fails with ENXIO instead of hanging the producer.
    const int fifo = open(fifoPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENXIO)
            *err = std::string("no server running: ") +
                   (e == ENOENT ? "there is no control FIFO " : "nothing reads the control FIFO ") + fifoPath;
        else
            *err = errno_text("cannot open the control FIFO", fifoPath, e);
        return -1;
    }
    struct stat st {};
    if (fstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fifo);
        *err = std::string(fifoPath) + " is not a FIFO";
        return -1;
    }
    // One write of the whole record: the FIFO keeps writes below PIPE_BUF whole and unmixed.
    const ssize_t n = write(fifo, rec.data(), rec.size());
    const int e = errno;
    close(fifo);
    if (n < 0) {
        *err = e == EAGAIN ? std::string("the control FIFO ") + fifoPath + " is full"
                           : errno_text("cannot write the control record into", fifoPath, e);
        return -1;
    }
    if (static_cast<size_t>(n) != rec.size()) {
        *err = "short write of the control record into " + std::string(fifoPath) + ": " + std::to_string(n) +
               " of " + std::to_string(rec.size()) + " bytes";
        return -1;
    }
    return 0;
}

void SharedImage::close_descriptor() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void SharedImage::remove_name() {
    // The server removes the name itself once it sees the descriptor closed, so ENOENT means done.
    if (named_) {
        shm_unlink(name_.c_str());
        named_ = false;
    }
}

void SharedImage::withdraw() { release(); }

void SharedImage::release() {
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
}

U8* SharedImage::plane(int i) const {
    if (base_ == nullptr || i < 0 || i > 2 || layout_.offset[i] < 0) return nullptr;
    return base_ + layout_.offset[i];
}

image SharedImage::descriptor() const {
    if (base_ == nullptr) return imgNull;
    return image{plane(0), type_, dx_, dy_, pitch_, plane(1), plane(2)};
}
