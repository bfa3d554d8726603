// A user's program beside the installed headers: it has names of its own that ours must not meet (U8,
// image and the like, even a function named like one of ours), and reaches ours through namespace
// teskimgnet. Built against the build tree's headers by CTest (tests/packages/CMakeLists.txt) and
// against the installed ones by tests/packages/installed.sh; it fails when one of our names is wrong.
#include <array>
#include <cstdio>
#include <string>

#include "client.h"
#include "core/image.h"
#include "core/placeholder.h"
#include "core/record.h"
#include "core/types.h"
#include "core/window.h"
#include "core/wire.h"
#include "producer.h"

// The user's own names, each unlike ours.
struct U8 {
    int level;
};
struct image {
    int width, height;
};
typedef long long I32;
typedef unsigned short U32;
static const char* pointer = "the user's";
static int check_image_type(const image& i) { return i.width * i.height; }

static int failed(const char* what) {
    std::fprintf(stderr, "own_names: %s\n", what);
    return 1;
}

int main() {
    const U8 mine{7};
    const image picture{3, 4};
    const I32 wide = 1LL << 40;
    if (mine.level != 7 || check_image_type(picture) != 12 || wide >> 40 != 1 || sizeof(U32) != 2 ||
        std::string(pointer) != "the user's")
        return failed("the program's own names");

    // Ours, qualified; the two C structs of the record by their prefixed names.
    teskimgnet::img_layout_t lay{};
    const teskimgnet::I32 pitch = teskimgnet::img_default_pitch(640, 3);
    if (teskimgnet::img_layout(2, 640, 480, pitch, &lay) != teskimgnet::IMG_LAYOUT_OK || lay.bytes != 3 * 480 * 641)
        return failed("img_layout of a 640 x 480 three-plane image");
    TeskImgNetCtl ctl{};
    teskimgnet::ctl_reset(&ctl);
    const TeskImgNetImage& img = ctl.img;
    std::array<teskimgnet::U8, teskimgnet::kTeskImgNetCtlSize> raw{};
    teskimgnet::ctl_encode(ctl, raw);
    if (raw[0] != 0xFF || img.st != nullptr) return failed("the detached record's pid -1 as exchanged");

    const teskimgnet::ClientLayout attached{true, 100, 80, 1, 1, true};
    teskimgnet::ClientWindow w;
    if (!teskimgnet::client_plan_window(attached, {90, 70, 20, 20, 1, 1}, &w).ok() || w.dx != 10 ||
        teskimgnet::img_reply_bytes(w.xcnt, w.ycnt, 1, 8) != 128)
        return failed("the clip of a window at the corner");
    if (teskimgnet::client_plan_window(attached, {150, 0, 10, 10, 1, 1}, &w).ok())
        return failed("a window that begins outside the image was not refused");
    std::string err;
    if (!teskimgnet::SharedImage::name_valid("/own-names", &err)) return failed(err.c_str());
    std::printf("own names and teskimgnet's side by side\n");
    return 0;
}
