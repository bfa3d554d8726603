#include "imagefile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef TESKIMGNET_HAVE_JPEG
#include <turbojpeg.h>
#endif

#ifdef TESKIMGNET_HAVE_PNG
#include <png.h>

#include <csetjmp>
#endif

namespace {

// Refuses pictures whose sample buffer alone would pass 512 MiB, before anything is allocated:
// a file's header may promise dimensions its data never delivers.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// `e` is errno as the failing call left it, taken before anything else could change it.
std::string errno_msg(const std::string& what, const std::string& path, int e) {
    return what + " " + path + ": " + std::strerror(e);
}

// fread with the error told apart from the end of the file: false with *err when reading failed.
bool read_some(FILE* f, uint8_t* buf, size_t len, size_t* got, const std::string& path, std::string* err) {
    errno = 0;
    *got = std::fread(buf, 1, len, f);
    const int e = errno;
    if (*got < len && std::ferror(f)) {
        *err = errno_msg("cannot read", path, e);
        return false;
    }
    return true;
}

bool write_all(const std::string& path, const uint8_t* data, size_t len, std::string* err) {
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        *err = errno_msg("cannot create", path, errno);
        return false;
    }
    if (len > 0 && std::fwrite(data, 1, len, f.get()) != len) {
        *err = errno_msg("cannot write", path, errno);
        return false;
    }
    // A full disk often shows only when the buffer is flushed.
    if (std::fclose(f.release()) != 0) {
        *err = errno_msg("cannot write", path, errno);
        return false;
    }
    return true;
}

// Checks what every writer relies on: known shape, a sample count that matches it, samples that
// fit the depth.
bool picture_check(const Picture& pic, std::string* err) {
    if (pic.width <= 0 || pic.height <= 0) {
        *err = "picture has no pixels (" + std::to_string(pic.width) + "x" + std::to_string(pic.height) + ")";
        return false;
    }
    if (pic.channels != 1 && pic.channels != 3) {
        *err = "picture has " + std::to_string(pic.channels) +
               " channels; only 1 (grey) or 3 (RGB) can be written";
        return false;
    }
    if (pic.depth != 8 && pic.depth != 16) {
        *err = "picture depth " + std::to_string(pic.depth) + " is neither 8 nor 16 bits";
        return false;
    }
    const uint64_t n = uint64_t(pic.width) * uint64_t(pic.height) * uint64_t(pic.channels);
    if (pic.samples.size() != n) {
        *err = "picture holds " + std::to_string(pic.samples.size()) + " samples, its shape needs " +
               std::to_string(n);
        return false;
    }
    if (pic.depth == 8 &&
        std::any_of(pic.samples.begin(), pic.samples.end(), [](uint16_t s) { return s > 255; })) {
        *err = "8-bit picture holds a sample above 255";
        return false;
    }
    return true;
}

// Samples as bytes: one per sample at depth 8, two big-endian at depth 16 (the order of PNG and of
// netpbm's maxval above 255).
std::vector<uint8_t> sample_bytes(const Picture& pic) {
    std::vector<uint8_t> out;
    out.reserve(pic.samples.size() * (pic.depth == 16 ? 2 : 1));
    for (uint16_t s : pic.samples) {
        if (pic.depth == 16) out.push_back(static_cast<uint8_t>(s >> 8));
        out.push_back(static_cast<uint8_t>(s));
    }
    return out;
}

// ---- netpbm ---------------------------------------------------------------------------------------

// Reads the header straight from the stream, after the bytes already taken to tell the format, and
// gives up after kPnmHeaderMax bytes: the header is refused or accepted before any sample is read.
constexpr size_t kPnmHeaderMax = 65536;

class PnmCursor {
public:
    PnmCursor(FILE* f, const uint8_t* head, size_t headLen) : f_(f), head_(head), headLen_(headLen) {
        advance();
    }

    int peek() const { return c_; }
    bool read_failed() const { return readErrno_ != 0; }
    int read_errno() const { return readErrno_; }
    bool too_long() const { return tooLong_; }

    // The current byte is consumed; EOF at the end, on a read error or beyond the bound.
    void advance() {
        if (used_ >= kPnmHeaderMax) {
            tooLong_ = true;
            c_ = EOF;
        } else if (used_ < headLen_) {
            c_ = head_[used_++];
        } else {
            errno = 0;
            c_ = std::getc(f_);
            const int e = errno;
            if (c_ == EOF) {
                if (std::ferror(f_)) readErrno_ = e != 0 ? e : EIO;
            } else {
                ++used_;
            }
        }
    }

    // Whitespace and "#" comments (to the end of the line) may stand between header fields.
    void skip_space_and_comments() {
        for (;;) {
            if (c_ == '#') {
                while (c_ != EOF && c_ != '\n' && c_ != '\r') advance();
            } else if (c_ != EOF && std::isspace(c_)) {
                advance();
            } else {
                break;
            }
        }
    }

    bool number(uint64_t limit, uint64_t* out) {
        skip_space_and_comments();
        if (c_ == EOF || !std::isdigit(c_)) return false;
        uint64_t v = 0;
        while (c_ != EOF && std::isdigit(c_)) {
            v = v * 10 + static_cast<uint64_t>(c_ - '0');
            if (v > limit) return false;
            advance();
        }
        *out = v;
        return true;
    }

private:
    FILE* f_;
    const uint8_t* head_;
    size_t headLen_;
    size_t used_ = 0;
    int c_ = EOF;
    int readErrno_ = 0;
    bool tooLong_ = false;
};

// f stands after the `headLen` bytes in head, which begin with "P5" or "P6".
bool pnm_read(const std::string& path, FILE* f, const uint8_t* head, size_t headLen, Picture* out,
              std::string* err) {
    const int channels = head[1] == '5' ? 1 : 3;
    PnmCursor cur(f, head, headLen);
    cur.advance();  // past "P"
    cur.advance();  // past the format digit
    auto header_failed = [&](const std::string& what) {
        if (cur.read_failed())
            *err = errno_msg("cannot read", path, cur.read_errno());
        else if (cur.too_long())
            *err = path + ": netpbm header longer than " + std::to_string(kPnmHeaderMax) + " bytes";
        else
            *err = path + ": " + what;
        return false;
    };
    // "P51 1 255" is not a header: the magic number stands alone.
    if (cur.peek() == EOF || !std::isspace(cur.peek()))
        return header_failed("bad netpbm header (whitespace after the magic number expected)");
    uint64_t w = 0, h = 0, maxval = 0;
    if (!cur.number(INT32_MAX, &w) || !cur.number(INT32_MAX, &h) || !cur.number(65535, &maxval))
        return header_failed("bad netpbm header (width, height and a maxval of 1 to 65535 expected)");
    if (w == 0 || h == 0 || maxval == 0) {
        *err = path + ": netpbm header gives " + std::to_string(w) + "x" + std::to_string(h) + " maxval " +
               std::to_string(maxval);
        return false;
    }
    // Exactly one whitespace character separates the header from the samples; it is the byte the
    // cursor holds, already read. The shortest header, "P5 1 1 1\n", is longer than the bytes taken to
    // tell the format, so the stream now stands at the first sample.
    if (cur.peek() == EOF || !std::isspace(cur.peek()))
        return header_failed("netpbm header does not end in whitespace");
    const uint64_t count = w * h * channels;
    if (count > kMaxSamples) {
        *err = path + ": picture of " + std::to_string(w) + "x" + std::to_string(h) + " is too large";
        return false;
    }
    const uint64_t bps = maxval > 255 ? 2 : 1;
    const uint64_t need = count * bps;

    Picture pic;
    pic.width = static_cast<int>(w);
    pic.height = static_cast<int>(h);
    pic.channels = channels;
    pic.depth = bps == 2 ? 16 : 8;
    // Grown as the samples arrive, so that a header promising more than the file holds costs nothing.
    // Maxvals other than 255 and 65535 are stretched to the full range of the depth.
    const uint64_t full = bps == 2 ? 65535 : 255;
    uint8_t buf[65536];  // even: a whole read never splits a 16-bit sample
    for (uint64_t done = 0; done < need;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(need - done, sizeof buf));
        size_t got = 0;
        if (!read_some(f, buf, want, &got, path, err)) return false;
        if (got < want) {
            *err = path + ": truncated: " + std::to_string(need) + " bytes of samples expected, " +
                   std::to_string(done + got) + " found";
            return false;
        }
        done += got;
        for (size_t i = 0; i < got; i += bps) {
            uint64_t v = bps == 2 ? (uint64_t{buf[i]} << 8 | buf[i + 1]) : buf[i];
            if (v > maxval) {
                *err = path + ": sample " + std::to_string(v) + " above maxval " + std::to_string(maxval);
                return false;
            }
            if (maxval != full) v = (v * full + maxval / 2) / maxval;
            pic.samples.push_back(static_cast<uint16_t>(v));
        }
    }
    *out = std::move(pic);
    return true;
}

bool pnm_write(const std::string& path, const Picture& pic, std::string* err) {
    char hdr[64];
    const int n = std::snprintf(hdr, sizeof hdr, "P%c\n%d %d\n%d\n", pic.channels == 1 ? '5' : '6', pic.width,
                                pic.height, pic.depth == 16 ? 65535 : 255);
    std::vector<uint8_t> bytes(hdr, hdr + n);
    const std::vector<uint8_t> body = sample_bytes(pic);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return write_all(path, bytes.data(), bytes.size(), err);
}

// ---- JPEG -----------------------------------------------------------------------------------------

// Every JPEG begins with a start-of-image marker and the first segment's marker.
bool jpeg_signature(const uint8_t* head, size_t n) { return n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF; }

// Compressed files above this are refused before they are read whole.
constexpr size_t kMaxJpegBytes = size_t{256} << 20;

#ifdef TESKIMGNET_HAVE_JPEG

struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};
using Decompressor = std::unique_ptr<void, TjDestroy>;

// f stands after the n bytes in head. Grey JPEGs stay grey, all others become 8-bit RGB.
bool jpeg_read(const std::string& path, FILE* f, const uint8_t* head, size_t n, Picture* out, std::string* err) {
    std::vector<uint8_t> data(head, head + n);
    uint8_t buf[65536];
    for (size_t got = sizeof buf; got == sizeof buf;) {
        if (!read_some(f, buf, sizeof buf, &got, path, err)) return false;
        data.insert(data.end(), buf, buf + got);
        if (data.size() > kMaxJpegBytes) {
            *err = path + ": JPEG file larger than " + std::to_string(kMaxJpegBytes >> 20) + " MiB";
            return false;
        }
    }
    const Decompressor d(tjInitDecompress());
    int w = 0, h = 0, sub = 0, space = 0;
    if (d.get() == nullptr ||
        tjDecompressHeader3(d.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub, &space) != 0) {
        *err = path + ": bad JPEG file: " + tjGetErrorStr2(d.get());
        return false;
    }
    const int channels = space == TJCS_GRAY ? 1 : 3;
    if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) * channels > kMaxSamples) {
        *err = path + ": picture of " + std::to_string(w) + "x" + std::to_string(h) + " is too large";
        return false;
    }
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * channels);
    if (tjDecompress2(d.get(), data.data(), static_cast<unsigned long>(data.size()), pixels.data(), w, 0, h,
                      channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
        *err = path + ": cannot decode the JPEG file: " + tjGetErrorStr2(d.get());
        return false;
    }
    Picture pic;
    pic.width = w;
    pic.height = h;
    pic.channels = channels;
    pic.depth = 8;
    pic.samples.assign(pixels.begin(), pixels.end());
    *out = std::move(pic);
    return true;
}

#else

bool jpeg_read(const std::string& path, FILE*, const uint8_t*, size_t, Picture*, std::string* err) {
    *err = path + ": JPEG file, but this build has no JPEG support (built without libjpeg-turbo)";
    return false;
}

#endif

// ---- PNG ------------------------------------------------------------------------------------------

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

#ifdef TESKIMGNET_HAVE_PNG

// libpng reports errors by longjmp; the message is kept here and nothing with a destructor lives in
// the frames it jumps over.
struct PngErr {
    char msg[200];
    int errnoAtError;  // as a failed read left it, before anything here could change it
};

void png_on_error(png_structp png, png_const_charp msg) {
    const int e0 = errno;
    auto* e = static_cast<PngErr*>(png_get_error_ptr(png));
    e->errnoAtError = e0;
    std::snprintf(e->msg, sizeof e->msg, "%s", msg);
    png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}  // the tools stay quiet

// Reads into the caller's buffers; every object here is set up before setjmp and is trivially
// destructible or owned by the caller.
// f stands after the signature.
bool png_read_file(FILE* f, Picture* pic, std::vector<uint8_t>* pixels, std::vector<png_bytep>* rows,
                   PngErr* e) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, e, png_on_error, png_on_warning);
    if (png == nullptr) {
        std::snprintf(e->msg, sizeof e->msg, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_sig_bytes(png, sizeof kPngSignature);
    png_read_info(png, info);

    const png_byte colour = png_get_color_type(png, info);
    const png_byte depth = png_get_bit_depth(png, info);
    // Palette to RGB, grey below 8 bits to 8 bits; 16-bit samples stay 16-bit; alpha is dropped
    // (not composited), a transparency chunk ignored. Stripping regardless of the colour type: the
    // palette expansion turns a tRNS chunk into an alpha channel of its own.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool hadAlpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int outDepth = png_get_bit_depth(png, info);
    if ((channels != 1 && channels != 3) || (outDepth != 8 && outDepth != 16)) {
        std::snprintf(e->msg, sizeof e->msg, "unexpected layout: %d channels of %d bits", channels, outDepth);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    if (w == 0 || h == 0 || uint64_t{w} * h * channels > kMaxSamples) {
        std::snprintf(e->msg, sizeof e->msg, "picture of %ux%u is too large", unsigned{w}, unsigned{h});
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels->resize(rowBytes * h);
    rows->resize(h);
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = pixels->data() + y * rowBytes;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    pic->width = static_cast<int>(w);
    pic->height = static_cast<int>(h);
    pic->channels = channels;
    pic->depth = outDepth;
    pic->alpha_dropped = hadAlpha;
    return true;
}

// libpng reads the rest of the stream itself, as far as the image needs.
bool png_read(const std::string& path, FILE* f, Picture* out, std::string* err) {
    Picture pic;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    PngErr e{};
    errno = 0;
    if (!png_read_file(f, &pic, &pixels, &rows, &e)) {
        *err = std::ferror(f) ? errno_msg("cannot read", path, e.errnoAtError != 0 ? e.errnoAtError : EIO)
                              : path + ": bad PNG file: " + e.msg;
        return false;
    }
    const size_t count = size_t(pic.width) * pic.height * pic.channels;
    pic.samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        pic.samples[i] =
            pic.depth == 16 ? static_cast<uint16_t>(pixels[2 * i] << 8 | pixels[2 * i + 1]) : pixels[i];
    *out = std::move(pic);
    return true;
}

void png_append(png_structp png, png_bytep data, size_t len) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

void png_no_flush(png_structp) {}

// Writes to the file f, or, when f is null, appends to *mem.
bool png_write_file(FILE* f, std::vector<uint8_t>* mem, const Picture& pic, const std::vector<png_bytep>& rows,
                    PngErr* e) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, e, png_on_error, png_on_warning);
    if (png == nullptr) {
        std::snprintf(e->msg, sizeof e->msg, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        return false;
    }
    if (f != nullptr)
        png_init_io(png, f);
    else
        png_set_write_fn(png, mem, png_append, png_no_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pic.width), static_cast<png_uint_32>(pic.height),
                 pic.depth, pic.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::vector<png_bytep> png_rows(std::vector<uint8_t>& bytes, int height) {
    const size_t rowBytes = bytes.size() / height;
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y) rows[y] = bytes.data() + y * rowBytes;
    return rows;
}

bool png_write(const std::string& path, const Picture& pic, std::string* err) {
    std::vector<uint8_t> bytes = sample_bytes(pic);
    const std::vector<png_bytep> rows = png_rows(bytes, pic.height);

    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        *err = errno_msg("cannot create", path, errno);
        return false;
    }
    PngErr e{};
    if (!png_write_file(f.get(), nullptr, pic, rows, &e)) {
        *err = "cannot write PNG " + path + ": " + e.msg;
        return false;
    }
    if (std::fclose(f.release()) != 0) {
        *err = errno_msg("cannot write", path, errno);
        return false;
    }
    return true;
}

bool png_encode(const Picture& pic, std::vector<uint8_t>* out, std::string* err) {
    std::vector<uint8_t> bytes = sample_bytes(pic);
    const std::vector<png_bytep> rows = png_rows(bytes, pic.height);
    out->clear();
    PngErr e{};
    if (!png_write_file(nullptr, out, pic, rows, &e)) {
        *err = std::string("cannot encode PNG: ") + e.msg;
        return false;
    }
    return true;
}

#else

bool png_read(const std::string& path, FILE*, Picture*, std::string* err) {
    *err = path + ": PNG file, but this build has no PNG support (built without libpng)";
    return false;
}

bool png_write(const std::string& path, const Picture&, std::string* err) {
    *err = "cannot write " + path + ": this build has no PNG support (built without libpng)";
    return false;
}

bool png_encode(const Picture&, std::vector<uint8_t>*, std::string* err) {
    *err = "this build has no PNG support (built without libpng)";
    return false;
}

#endif

}  // namespace

ImageFormat image_format_from_path(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ImageFormat::Unknown;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "png") return ImageFormat::Png;
    if (ext == "pgm") return ImageFormat::Pgm;
    if (ext == "ppm") return ImageFormat::Ppm;
    if (ext == "raw") return ImageFormat::Raw;
    return ImageFormat::Unknown;
}

bool image_jpeg_supported() {
#ifdef TESKIMGNET_HAVE_JPEG
    return true;
#else
    return false;
#endif
}

bool image_png_supported() {
#ifdef TESKIMGNET_HAVE_PNG
    return true;
#else
    return false;
#endif
}

bool picture_read(const std::string& path, Picture* out, std::string* err) {
    // One stream from the first byte to the last the picture needs: nothing is reopened or read
    // twice, so a pipe works too, and a refused header ends the reading there.
    errno = 0;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *err = errno_msg("cannot open", path, errno);
        return false;
    }
    uint8_t head[sizeof kPngSignature] = {};
    size_t n = 0;
    if (!read_some(f.get(), head, sizeof head, &n, path, err)) return false;
    if (n == sizeof head && std::memcmp(head, kPngSignature, sizeof head) == 0)
        return png_read(path, f.get(), out, err);
    if (n >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6'))
        return pnm_read(path, f.get(), head, n, out, err);
    if (jpeg_signature(head, n)) return jpeg_read(path, f.get(), head, n, out, err);
    if (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
        *err = path + ": netpbm format P" + std::string(1, static_cast<char>(head[1])) +
               " is not supported (binary PGM P5 and PPM P6 are)";
        return false;
    }
    *err = path + ": not a PNG, JPEG, PGM or PPM file";
    return false;
}

bool picture_write(const std::string& path, const Picture& pic, std::string* err) {
    if (!picture_check(pic, err)) return false;
    switch (image_format_from_path(path)) {
    case ImageFormat::Png:
        return png_write(path, pic, err);
    case ImageFormat::Pgm:
        if (pic.channels != 1) {
            *err = "cannot write " + path + ": PGM holds grey pictures, this one is RGB (use .ppm)";
            return false;
        }
        return pnm_write(path, pic, err);
    case ImageFormat::Ppm:
        if (pic.channels != 3) {
            *err = "cannot write " + path + ": PPM holds RGB pictures, this one is grey (use .pgm)";
            return false;
        }
        return pnm_write(path, pic, err);
    case ImageFormat::Raw: {
        const std::vector<uint8_t> bytes = sample_bytes(pic);
        return write_all(path, bytes.data(), bytes.size(), err);
    }
    case ImageFormat::Unknown:
        break;
    }
    *err = "cannot write " + path + ": unknown extension (use .png, .pgm, .ppm or .raw)";
    return false;
}

bool raw_write(const std::string& path, const std::vector<uint8_t>& bytes, std::string* err) {
    return write_all(path, bytes.data(), bytes.size(), err);
}

bool picture_encode_png(const Picture& pic, std::vector<uint8_t>* out, std::string* err) {
    return picture_check(pic, err) && png_encode(pic, out, err);
}

Picture picture_from_planes(const uint8_t* payload, int xcnt, int ycnt, int planes, int bytesPerSample,
                            bool stack) {
    Picture pic;
    pic.depth = bytesPerSample == 1 ? 8 : 16;
    const size_t n = static_cast<size_t>(xcnt) * static_cast<size_t>(ycnt) * static_cast<size_t>(planes);
    auto sample = [&](size_t i) -> uint16_t {
        // Samples travel in the producer's byte order, little-endian; wider ones keep their top 16 bits.
        const uint8_t* s = payload + i * static_cast<size_t>(bytesPerSample);
        return bytesPerSample == 1 ? s[0] : static_cast<uint16_t>(s[bytesPerSample - 2] | s[bytesPerSample - 1] << 8);
    };
    pic.samples.resize(n);
    if (planes == 3 && !stack) {
        // Planes R, G, B one after another become interleaved RGB.
        pic.width = xcnt;
        pic.height = ycnt;
        pic.channels = 3;
        const size_t plane = n / 3;
        for (size_t i = 0; i < plane; ++i)
            for (size_t p = 0; p < 3; ++p) pic.samples[3 * i + p] = sample(p * plane + i);
    } else {
        pic.width = xcnt;
        pic.height = ycnt * planes;
        pic.channels = 1;
        for (size_t i = 0; i < n; ++i) pic.samples[i] = sample(i);
    }
    return pic;
}
