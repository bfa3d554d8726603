// Shared by the end-to-end tests of the tools: decoding the picture files they write (libpng directly,
// netpbm by hand, not with the tools' own reader, so that a fault shared by reader and writer still
// shows), a scratch directory, a teskimgnet-publish child, teskimgnet-grab runs, and test pictures.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef TESKIMGNET_HAVE_PNG
#include <png.h>
#endif

#include "harness.h"
#include "imagefile.h"

namespace e2e {

// ---- decoding the files the tools write ----

struct Decoded {
    int width = 0, height = 0, channels = 0, depth = 0;
    std::vector<uint16_t> samples;  // row-major, channels interleaved
};

// Big-endian sample i of 8- or 16-bit rows, as PNG and netpbm store them.
inline uint16_t be_sample(const uint8_t* row, int depth, size_t i) {
    return depth == 16 ? static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]) : row[i];
}

#ifdef TESKIMGNET_HAVE_PNG
// Only grey and RGB without alpha are accepted: anything else is not what grab should write.
inline ::testing::AssertionResult png_decode(const std::string& path, Decoded* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return ::testing::AssertionFailure() << "cannot open " << path;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return ::testing::AssertionFailure() << path << " is not a readable PNG";
    }
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colorType = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colorType, nullptr, nullptr, nullptr);
    const int channels = colorType == PNG_COLOR_TYPE_GRAY ? 1 : colorType == PNG_COLOR_TYPE_RGB ? 3 : 0;
    bool ok = channels != 0 && (depth == 8 || depth == 16);
    if (ok) {
        out->width = static_cast<int>(w);
        out->height = static_cast<int>(h);
        out->channels = channels;
        out->depth = depth;
        out->samples.clear();
        png_bytepp rows = png_get_rows(png, info);
        for (png_uint_32 y = 0; y < h; ++y)
            for (size_t i = 0; i < static_cast<size_t>(w) * channels; ++i)
                out->samples.push_back(be_sample(rows[y], depth, i));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    if (!ok)
        return ::testing::AssertionFailure() << path << " has colour type " << colorType << ", depth " << depth;
    return ::testing::AssertionSuccess();
}
#endif

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary PGM (P5) or PPM (P6), maxval 255 or 65535.
inline ::testing::AssertionResult pnm_decode(const std::string& path, Decoded* out) {
    const std::vector<uint8_t> b = file_bytes(path);
    size_t pos = 2;
    auto number = [&]() -> long {
        while (pos < b.size() && std::isspace(b[pos])) ++pos;
        long v = 0;
        const size_t start = pos;
        while (pos < b.size() && std::isdigit(b[pos])) v = v * 10 + (b[pos++] - '0');
        return pos == start ? -1 : v;
    };
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6'))
        return ::testing::AssertionFailure() << path << " is not a binary PGM or PPM";
    const long w = number(), h = number(), maxval = number();
    ++pos;  // the single whitespace before the samples
    if (w < 1 || h < 1 || (maxval != 255 && maxval != 65535))
        return ::testing::AssertionFailure() << path << ": header " << w << " " << h << " " << maxval;
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->channels = b[1] == '5' ? 1 : 3;
    out->depth = maxval == 255 ? 8 : 16;
    const size_t n = static_cast<size_t>(w * h) * out->channels;
    if (b.size() != pos + n * (out->depth / 8))
        return ::testing::AssertionFailure() << path << ": " << b.size() - pos << " sample bytes for " << n;
    out->samples.resize(n);
    for (size_t i = 0; i < n; ++i) out->samples[i] = be_sample(b.data() + pos, out->depth, i);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult decode(const std::string& path, Decoded* out) {
    const std::string ext = path.substr(path.size() - 4);
#ifdef TESKIMGNET_HAVE_PNG
    if (ext == ".png") return png_decode(path, out);
#endif
    return pnm_decode(path, out);
}

// Decodes path and compares all of it with want: size, channels, sample depth and every sample.
inline ::testing::AssertionResult decodes_to(const std::string& path, const Decoded& want) {
    Decoded d;
    if (::testing::AssertionResult r = decode(path, &d); !r) return r;
    if (d.width != want.width || d.height != want.height || d.channels != want.channels || d.depth != want.depth)
        return ::testing::AssertionFailure() << path << " is " << d.width << "x" << d.height << ", " << d.channels
                                             << " channels of " << d.depth << " bits; expected " << want.width
                                             << "x" << want.height << ", " << want.channels << " of " << want.depth;
    if (d.samples != want.samples) {
        size_t i = 0;
        while (i < d.samples.size() && i < want.samples.size() && d.samples[i] == want.samples[i]) ++i;
        return ::testing::AssertionFailure() << path << ": sample " << i << " differs of " << want.samples.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- fixtures: a scratch directory, the server, a publisher ----

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/teskimgnet-e2e-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// teskimgnet-publish holding one picture file under a name of this test's own.
class Publisher {
public:
    ~Publisher() {
        stop();
        shm_remove(name_);  // only if the publisher failed to withdraw; the tests check that
    }

    ::testing::AssertionResult start(const std::string& file, const std::vector<std::string>& extra = {},
                                     const std::string& tag = "grab") {
        name_ = unique_shm_name(tag);
        std::vector<std::string> argv{TESKIMGNET_PUBLISH_BIN, "--name", name_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        if (auto st = proc_.start(argv); !st) return st;
        const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
        while (proc_.out_so_far().find('\n') == std::string::npos) {
            if (!proc_.running() || std::chrono::steady_clock::now() > deadline) {
                const ProcessResult r = proc_.kill_and_reap();
                return ::testing::AssertionFailure() << "publish did not get ready (" << r.describe() << "): " << r.err;
            }
            std::this_thread::sleep_for(Ms(10));
        }
        line_ = proc_.out_so_far().substr(0, proc_.out_so_far().find('\n'));
        return ::testing::AssertionSuccess();
    }

    // SIGTERM and wait: the publisher withdraws the image on its way out.
    ProcessResult stop() {
        if (!proc_.running()) return {};
        proc_.send_signal(SIGTERM);
        ProcessResult r = proc_.wait(Ms(5000));
        if (!r.ended) r = proc_.kill_and_reap();
        return r;
    }

    const std::string& name() const { return name_; }
    const std::string& line() const { return line_; }
    pid_t pid() const { return proc_.pid(); }
    bool running() { return proc_.running(); }
    // Waits for the end (SIGKILL after `timeout`).
    ProcessResult wait(Ms timeout = Ms(5000)) {
        ProcessResult r = proc_.wait(timeout);
        return r.ended ? r : proc_.kill_and_reap();
    }

private:
    ChildProcess proc_;
    std::string name_, line_;
};

inline ProcessResult grab(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TESKIMGNET_GRAB_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, Ms(20000));
}

#define EXPECT_GRAB_OK(r) EXPECT_TRUE((r).exited && (r).exit_code == 0) << (r).describe() << ": " << (r).err

// Test pictures whose every sample differs from its neighbours and whose 16-bit samples have two
// different bytes, so that swapped planes, bytes or coordinates show.
inline Picture grey_picture(int w, int h, int depth) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = 1;
    p.depth = depth;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.samples.push_back(depth == 16 ? static_cast<uint16_t>(x * 523 + y * 7919 + 0x0102)
                                            : static_cast<uint16_t>((x * 7 + y * 13 + (x * y) % 11) & 0xff));
    return p;
}

inline Picture rgb_picture(int w, int h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            p.samples.push_back(static_cast<uint16_t>(x * 5 + 1));
            p.samples.push_back(static_cast<uint16_t>(y * 6 + 2));
            p.samples.push_back(static_cast<uint16_t>(((x * 3) ^ (y * 7)) & 0xff));
        }
    return p;
}

// Sample (x, y, channel c) of a picture.
inline uint16_t at(const Picture& p, int x, int y, int c = 0) {
    return p.samples[(static_cast<size_t>(y) * p.width + x) * p.channels + c];
}

}  // namespace e2e
