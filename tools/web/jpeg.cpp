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

// Three 8-bit planes to RGB triplets, vectorised: byte by byte this was a tenth of the hub's CPU at
// 1080p (0.8 ms a frame, 0.2 ms with AVX2, chosen at load time where the processor has it).
#if defined(__x86_64__) && defined(__clang__)
#define JPEG_VECTORISED [[gnu::target_clones("avx2", "default")]]
#elif defined(__x86_64__) && defined(__GNUC__)
#define JPEG_VECTORISED [[gnu::target_clones("avx2", "default"), gnu::optimize("O3")]]
#elif defined(__GNUC__) && !defined(__clang__)
#define JPEG_VECTORISED [[gnu::optimize("O3")]]
#else
#define JPEG_VECTORISED
#endif
JPEG_VECTORISED void interleave3(const uint8_t* __restrict r, const uint8_t* __restrict g,
                                                     const uint8_t* __restrict b, size_t n, uint8_t* __restrict out) {
    for (size_t i = 0; i < n; ++i) {
        out[3 * i] = r[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = b[i];
    }
}

}  // namespace

bool jpeg_encode_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample, int quality,
                        std::string* out, std::string* err) {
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
    // Straight from the payload to 8-bit samples, with no wider picture in between: a frame's largest
    // form would be that picture, made anew for every frame.
    const bool rgb = planes == 3;
    const size_t plane = static_cast<size_t>(xcnt) * static_cast<size_t>(ycnt);
    const size_t n = plane * static_cast<size_t>(planes);
    const size_t bps = static_cast<size_t>(bytesPerSample);
    const uint8_t* top = payload + bps - 1;  // little-endian: the most significant byte comes last
    // A small picture's buffer stays with the thread (one per encoding thread, at most kKeptScratch):
    // mapping and faulting in even a 640 x 480 one each frame was a fifth of the hub's CPU there.
    constexpr size_t kKeptScratch = size_t{2} << 20;
    thread_local std::unique_ptr<uint8_t[]> kept;
    thread_local size_t keptSize = 0;
    std::optional<Scratch> scratch;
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
    if (rgb && bps == 1) {
        interleave3(payload, payload + plane, payload + 2 * plane, plane, bytes);
    } else if (rgb) {
        for (size_t i = 0; i < plane; ++i)
            for (size_t p = 0; p < 3; ++p) bytes[3 * i + p] = top[(p * plane + i) * bps];
    } else {
        for (size_t i = 0; i < n; ++i) bytes[i] = top[i * bps];
    }
    const int height = rgb ? ycnt : ycnt * planes;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), bytes, xcnt, 0, height, rgb ? TJPF_RGB : TJPF_GRAY, &buf, &size,
                    rgb ? TJSAMP_420 : TJSAMP_GRAY, quality, TJFLAG_FASTDCT) != 0) {
        *err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor.get());
        tjFree(buf);
        return false;
    }
    out->assign(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    return true;
}
