#include "jpeg.h"

#include <sys/mman.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace {

// One compressor per thread, made on first use: cheap to keep, and never shared between threads.
class Compressor {
public:
    Compressor() : handle_(tjInitCompress()) {}
    ~Compressor() {
        if (handle_ != nullptr) tjDestroy(handle_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    tjhandle get() const { return handle_; }

private:
    tjhandle handle_;
};

// The interleaved picture for the encoder, a mapping of its own aligned to 2 MiB and advised into
// huge pages: a fresh buffer of frame size in 4 KiB pages cost some fifteen hundred page faults a
// 1080p frame (2.5 ms, a third of the hub's CPU; 0.9 ms in huge pages), and all of it goes back to
// the system as soon as the frame is encoded. Where the kernel gives no huge pages it is advice only.
class Scratch {
public:
    explicit Scratch(size_t n) {
        constexpr size_t kHuge = size_t{2} << 20;
        // Whole huge pages: a tail in small pages would fault page by page again.
        const size_t want = n < kHuge ? (n == 0 ? 1 : n) : (n + kHuge - 1) / kHuge * kHuge;
        const size_t span = want >= kHuge ? want + kHuge : want;
        void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        auto* base = static_cast<uint8_t*>(p);
        if (span == want) {
            data_ = base;
            size_ = span;
            return;
        }
        const auto at = (reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~uintptr_t{kHuge - 1};
        const size_t head = at - reinterpret_cast<uintptr_t>(base);
        if (head > 0) munmap(base, head);
        if (span - head > want) munmap(base + head + want, span - head - want);
        data_ = base + head;
        size_ = want;
        madvise(data_, size_, MADV_HUGEPAGE);
    }
    ~Scratch() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t size_ = 0;
    uint8_t* data_ = nullptr;
};

}  // namespace

bool jpeg_encode_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample, LevelRange levels,
                        Cmap cmap, int quality, std::string* out, std::string* err) {
    thread_local Compressor compressor;
    if (compressor.get() == nullptr) {
        *err = std::string("cannot start the JPEG encoder: ") + tjGetErrorStr2(nullptr);
        return false;
    }
    if (xcnt < 1 || ycnt < 1 || planes < 1 || planes > 3 ||
        (bytesPerSample != 1 && bytesPerSample != 2 && bytesPerSample != 4)) {
        *err = "cannot encode " + std::to_string(planes) + " planes of " + std::to_string(xcnt) + " x " +
               std::to_string(ycnt) + " samples of " + std::to_string(bytesPerSample) + " bytes";
        return false;
    }
    // Straight from the payload to 8-bit pixels, with no wider picture in between: a frame's largest
    // form would be that picture, made anew for every frame.
    const size_t plane = static_cast<size_t>(xcnt) * static_cast<size_t>(ycnt);
    const size_t n = levels_pixels_size(plane, planes, cmap);
    const uint8_t* pixels = payload;  // 8-bit grey at full levels is already what the encoder takes
    std::optional<Scratch> scratch;
    if (!levels_identity(planes, bytesPerSample, levels, cmap)) {
        // A small picture's buffer stays with the thread (one per encoding thread, at most
        // kKeptScratch): mapping and faulting in even a 640 x 480 one each frame was a fifth of the
        // hub's CPU there.
        constexpr size_t kKeptScratch = size_t{2} << 20;
        thread_local std::unique_ptr<uint8_t[]> kept;
        thread_local size_t keptSize = 0;
        uint8_t* bytes = nullptr;
        if (n <= kKeptScratch) {
            if (keptSize < n || keptSize > 4 * n) {
                kept.reset(new (std::nothrow) uint8_t[n]);
                keptSize = kept ? n : 0;
            }
            bytes = kept.get();
        } else {
            bytes = scratch.emplace(n).data();
        }
        if (bytes == nullptr) {
            *err = "no memory for the picture to encode";
            return false;
        }
        levels_apply(payload, plane, planes, bytesPerSample, levels, cmap, bytes);
        pixels = bytes;
    }
    const bool rgb = levels_rgb(planes, cmap);
    const int height = planes == 3 ? ycnt : ycnt * planes;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), pixels, xcnt, 0, height, rgb ? TJPF_RGB : TJPF_GRAY, &buf, &size,
                    rgb ? (planes == 3 ? TJSAMP_420 : TJSAMP_444) : TJSAMP_GRAY, quality, TJFLAG_FASTDCT) != 0) {
        *err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor.get());
        tjFree(buf);
        return false;
    }
    out->assign(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    return true;
}
