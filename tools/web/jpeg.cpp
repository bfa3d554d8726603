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
    std::vector<uint8_t> bytes;
    bool rgb = false;
    levels_apply(payload, plane, planes, bytesPerSample, levels, cmap, &bytes, &rgb);
    const int height = planes == 3 ? ycnt : ycnt * planes;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(compressor.get(), bytes.data(), xcnt, 0, height, rgb ? TJPF_RGB : TJPF_GRAY, &buf, &size,
                    rgb ? (planes == 3 ? TJSAMP_420 : TJSAMP_444) : TJSAMP_GRAY, quality, TJFLAG_FASTDCT) != 0) {
        *err = std::string("JPEG encoding failed: ") + tjGetErrorStr2(compressor.get());
        tjFree(buf);
        return false;
    }
    out->assign(reinterpret_cast<const char*>(buf), size);
    tjFree(buf);
    return true;
}
