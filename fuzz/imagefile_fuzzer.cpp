// The tools' picture reader fed arbitrary files: PNG, binary PGM and PPM, and anything else.
//
// The input is the file, read through a path like any file the tools are given. Every outcome is
// checked: a refusal comes with a message that names the file; a picture has a shape the writers
// accept, exactly as many samples as its shape needs, and samples that fit its depth; and a picture
// written back out (as PNG where the build has it, and as PGM or PPM) reads in again unchanged.
#include <sys/mman.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fuzz_support.h"
#include "imagefile.h"

namespace {

constexpr size_t kMaxRoundTripSamples = 1 << 20;  // larger pictures are checked, not written back

std::string gDir;  // private tmpfs

void check_round_trip(const Picture& pic, const std::string& path) {
    std::string err;
    FUZZ_CHECK(picture_write(path, pic, &err), "writing %s back: %s", path.c_str(), err.c_str());
    Picture back;
    FUZZ_CHECK(picture_read(path, &back, &err), "reading %s back: %s", path.c_str(), err.c_str());
    FUZZ_CHECK(back.width == pic.width && back.height == pic.height && back.channels == pic.channels &&
                   back.depth == pic.depth && back.samples == pic.samples,
               "%s read back differs: %dx%d, %d channels of %d bits", path.c_str(), back.width, back.height,
               back.channels, back.depth);
    unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate_or_exit();
    gDir = "/dev/shm/tsk-fuzz-" + std::to_string(getpid());
    FUZZ_CHECK(mkdir(gDir.c_str(), 0700) == 0 || errno == EEXIST, "mkdir %s: %s", gDir.c_str(), std::strerror(errno));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("picture", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "memfd_create: %s", std::strerror(errno));
    FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size), "filling the file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    Picture pic;
    std::string err;
    const bool ok = picture_read(path, &pic, &err);
    close(fd);
    if (!ok) {
        FUZZ_CHECK(err.find(path) != std::string::npos, "refusal without the file's name: \"%s\"", err.c_str());
        return 0;
    }
    FUZZ_CHECK(pic.width > 0 && pic.height > 0, "a picture of %dx%d", pic.width, pic.height);
    FUZZ_CHECK(pic.channels == 1 || pic.channels == 3, "%d channels", pic.channels);
    FUZZ_CHECK(pic.depth == 8 || pic.depth == 16, "depth %d", pic.depth);
    const uint64_t n = uint64_t(pic.width) * uint64_t(pic.height) * uint64_t(pic.channels);
    FUZZ_CHECK(pic.samples.size() == n, "%zu samples for %llu", pic.samples.size(), static_cast<unsigned long long>(n));
    if (pic.depth == 8)
        for (const uint16_t s : pic.samples) FUZZ_CHECK(s <= 255, "8-bit sample %u", unsigned{s});
    if (n <= kMaxRoundTripSamples) {
        check_round_trip(pic, gDir + (pic.channels == 1 ? "/p.pgm" : "/p.ppm"));
        if (image_png_supported()) check_round_trip(pic, gDir + "/p.png");
    }
    return 0;
}
