#include "jpeg.h"

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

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

}  // namespace

bool jpeg_encode(const Picture& pic, int quality, std::string* out, std::string* err) {
    thread_local Compressor compressor;
    if (compressor.get() == nullptr) {
        *err = std::string("cannot start the JPEG encoder: ") + tjGetErrorStr2(nullptr);
        return false;
    }
    const bool grey = pic.channels == 1;
    const size_t n = static_cast<size_t>(pic.width) * static_cast<size_t>(pic.height) * (grey ? 1 : 3);
    if (pic.width < 1 || pic.height < 1 || pic.samples.size() != n) {
        *err = "picture of " + std::to_string(pic.width) + " x " + std::to_string(pic.height) +
               " holds the wrong number of samples";
        return false;
    }
    std::vector<uint8_t> bytes(n);
    const int shift = pic.depth == 16 ? 8 : 0;
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(pic.samples[i] >> shift);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), bytes.data(), pic.width, 0, pic.height, grey ? TJPF_GRAY : TJPF_RGB, &buf,
                    &size, grey ? TJSAMP_GRAY : TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
        *err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor.get());
        tjFree(buf);
        return false;
    }
    out->assign(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    return true;
}
