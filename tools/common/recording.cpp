/*
 * Stores frames as the pages of a TIFF file through libtiff and reads such pages back. The writer
 * does its I/O through its own descriptor, so that it learns the errno of a failed write and can
 * cut the file back to end_, the size after the last whole page. Frames hold their planes one
 * after another in little-endian samples, while pages hold the samples of a pixel side by side;
 * writing interleaves and reading separates them. Each page can carry a small JSON description,
 * made and parsed here. Both classes need a successful open() before pages are written or read.
 */
#include "recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace teskimgnet {

namespace {

// libtiff reports through process-wide handlers; its last error is kept per thread (the recorder
// writes from a thread of its own) and given with the failure it explains.
thread_local std::string tLastTiffError;

// Keeps the newest message alone, cut to 511 characters, with the libtiff module in front when one
// is given.
void on_tiff_error(const char* module, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tLastTiffError = module != nullptr && *module != '\0' ? std::string(module) + ": " + buf : buf;
}

// Both open() methods come through here before they touch libtiff; call_once keeps two threads
// from installing the handlers at the same time.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(on_tiff_error);
        TIFFSetWarningHandler(nullptr);  // unknown tags of foreign files and the like: nothing to act on
    });
}

// Uses the stored message up: it is cleared here, so that a later failure for which libtiff says
// nothing is not explained by an old one.
std::string tiff_error(const std::string& what) {
    std::string e = what;
    if (!tLastTiffError.empty()) e += ": " + tLastTiffError;
    tLastTiffError.clear();
    return e;
}

TIFF* as_tiff(void* p) { return static_cast<TIFF*>(p); }

// ---- client I/O by descriptor ----

using Io = RecordingWriter::Io;

// Goes on after short reads and signals until n bytes are there. At the end of the file or on an
// error it returns the smaller count, which libtiff takes as a failed read.
tmsize_t io_read(thandle_t h, void* buf, tmsize_t n) {
    Io* io = static_cast<Io*>(h);
    tmsize_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(io->fd, static_cast<char*>(buf) + done, static_cast<size_t>(n - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    return done;
}

tmsize_t io_write(thandle_t h, void* buf, tmsize_t n) {
    Io* io = static_cast<Io*>(h);
    tmsize_t done = 0;
    while (done < n) {
        const ssize_t r = ::write(io->fd, static_cast<const char*>(buf) + done, static_cast<size_t>(n - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // The errno is kept in the Io because libtiff does not pass it on; fail_page() and
            // close() pick it up there. A write that takes no bytes without giving an error is
            // treated as a full disk.
            io->write_errno = r < 0 ? errno : ENOSPC;
            return -1;
        }
        done += r;
    }
    return done;
}

toff_t io_seek(thandle_t h, toff_t off, int whence) {
    const off_t r = ::lseek(static_cast<Io*>(h)->fd, static_cast<off_t>(off), whence);
    return r < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(r);
}

int io_close(thandle_t) { return 0; }  // the writer closes the descriptor itself

// Serves libtiff and also the writer, which takes end_ from it. A failed fstat gives 0.
toff_t io_size(thandle_t h) {
    struct stat st {};
    return fstat(static_cast<Io*>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Returning 0 tells libtiff that the file cannot be mapped, so it goes through io_read instead.
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

// Reads at a given offset without moving the descriptor's position; a short read counts as a
// failure.
bool pread_all(int fd, void* buf, size_t n, uint64_t off) {
    return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// Cuts the file back to `end` bytes and ends its chain of directories at the last one inside it: a
// directory written for the page that failed may already have been linked from the one before.
bool truncate_to_whole_pages(int fd, uint64_t end, bool big) {
    // The cut comes first, so the walk below sees only what remains. Offsets and counts are read
    // in the host's byte order, which is the order the writer's files have.
    if (ftruncate(fd, static_cast<off_t>(end)) != 0) return false;
    // field is the place of the link being followed: first the one in the header, later the one at
    // the end of each directory. Keeping the place and not just the value lets the link be
    // overwritten when it leads outside.
    uint64_t field = big ? 8 : 4;  // where the offset of the first directory is kept
    for (;;) {
        uint64_t off = 0;
        if (big) {
            if (!pread_all(fd, &off, 8, field)) return false;
        } else {
            uint32_t o = 0;
            if (!pread_all(fd, &o, 4, field)) return false;
            off = o;
        }
        if (off == 0) return true;
        uint64_t count = 0;
        // A directory is a count, that many entries, then the offset of the next one. In a classic
        // file a directory at 1000 with 14 entries has its link at 1000 + 2 + 14 * 12 = 1170.
        const uint64_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, nextBytes = big ? 8 : 4;
        bool inside = off + countBytes <= end;
        if (inside) {
            if (big) {
                if (!pread_all(fd, &count, 8, off)) return false;
            } else {
                uint16_t c = 0;
                if (!pread_all(fd, &c, 2, off)) return false;
                count = c;
            }
            // The limit on count comes before the multiplication, so that a nonsense count cannot
            // overflow it. The directory has to fit whole, its link included.
            inside = count < (uint64_t{1} << 32) && off + countBytes + count * entryBytes + nextBytes <= end;
        }
        if (!inside) {
            // A zero link ends the chain, and zero bytes read the same in either byte order.
            const uint64_t zero = 0;
            return ::pwrite(fd, &zero, nextBytes, static_cast<off_t>(field)) == static_cast<ssize_t>(nextBytes);
        }
        field = off + countBytes + count * entryBytes;
    }
}

// Sample i of bytes_per_sample little-endian bytes at src, into the host's order at dst; and back.
// Both are the identity on a little-endian machine.
void le_to_host(U8* dst, const U8* src, int bps) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, src, static_cast<size_t>(bps));
    } else {
        for (int b = 0; b < bps; ++b) dst[b] = src[bps - 1 - b];
    }
}

// Gives the tag's value, or libtiff's default for it when the page lacks the tag; fallback stands
// in when libtiff has neither.
uint16_t get_u16(TIFF* tif, ttag_t tag, uint16_t fallback) {
    uint16_t v = fallback;
    return TIFFGetFieldDefaulted(tif, tag, &v) == 1 ? v : fallback;
}

const char* photometric_name(uint16_t p) {
    switch (p) {
    case PHOTOMETRIC_MINISWHITE: return "min-is-white grey";
    case PHOTOMETRIC_MINISBLACK: return "grey";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette colour";
    case PHOTOMETRIC_MASK: return "a transparency mask";
    case PHOTOMETRIC_SEPARATED: return "separated (CMYK) colour";
    case PHOTOMETRIC_YCBCR: return "YCbCr colour";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b* colour";
    default: return "photometric interpretation";
    }
}

const char* sample_format_name(uint16_t f) {
    switch (f) {
    case SAMPLEFORMAT_UINT: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "floating-point";
    case SAMPLEFORMAT_VOID: return "untyped";
    default: return "complex";
    }
}

// ---- the description's JSON ----

const char* skip_to(const std::string& s, const char* key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = s.find(k);
    return at == std::string::npos ? nullptr : s.c_str() + at + k.size();
}

// Moves p past the number only on success. A number beyond 64 bits sets errno and is refused,
// which is why errno is cleared first.
bool read_int(const char*& p, int64_t* v) {
    char* end = nullptr;
    errno = 0;
    const long long x = std::strtoll(p, &end, 10);
    if (end == p || errno != 0) return false;
    *v = x;
    p = end;
    return true;
}

// "[a,b,...]" of n integers after key.
bool read_ints(const std::string& s, const char* key, int n, int64_t* out) {
    // A null value, as the writer gives for the image of a page that is not attached, fails at the
    // bracket and leaves out untouched. A list that breaks off later may have filled part of it,
    // so callers use the numbers only on true.
    const char* p = skip_to(s, key);
    if (p == nullptr || *p != '[') return false;
    ++p;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && *p++ != ',') return false;
        if (!read_int(p, out + i)) return false;
    }
    return *p == ']';
}

}  // namespace

// Two conditions: the headers of the build must know the codec, and the libtiff in use must have
// it configured.
bool recording_zstd_supported() {
#ifdef COMPRESSION_ZSTD
    return TIFFIsCODECConfigured(COMPRESSION_ZSTD) != 0;
#else
    return false;
#endif
}

// The words must match exactly, in lower case; for anything else *out keeps its value.
bool recording_parse_compression(const std::string& text, RecCompression* out) {
    if (text == "none") *out = RecCompression::None;
    else if (text == "deflate") *out = RecCompression::Deflate;
    else if (text == "zstd") *out = RecCompression::Zstd;
    else return false;
    return true;
}

// Maps a sample layout to an image type: one plane of 1, 2 or 4 bytes gives 0, 9 or 7, two planes
// of bytes give 8, three give 2. *type means something only when the result is true, since a
// single plane of another size sets it as well.
bool recording_image_type(int planes, int bytes_per_sample, U32* type) {
    if (planes == 1) {
        *type = bytes_per_sample == 1 ? 0 : bytes_per_sample == 2 ? 9 : 7;
        return bytes_per_sample == 1 || bytes_per_sample == 2 || bytes_per_sample == 4;
    }
    if (bytes_per_sample != 1 || planes > 3 || planes < 1) return false;
    *type = planes == 2 ? 8 : 2;
    return true;
}

std::string recording_page_json(const RecPageInfo& p) {
    // With every number at its longest the text stays below 300 characters, so n never passes the
    // end of buf and nothing is cut off.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "{\"index\":%" PRIu64 ",\"time_us\":%" PRId64 ",\"attached\":%s,", p.index,
                          p.time_us, p.attached ? "true" : "false");
    if (p.attached)
        n += std::snprintf(buf + n, sizeof buf - n, "\"image\":[%d,%d],", p.image_width, p.image_height);
    else
        n += std::snprintf(buf + n, sizeof buf - n, "\"image\":null,");
    n += std::snprintf(buf + n, sizeof buf - n, "\"window\":[%d,%d,%d,%d],\"step\":[%d,%d]", p.x0, p.y0, p.dx, p.dy,
                       p.incrx, p.incry);
    if (p.stamped)
        n += std::snprintf(buf + n, sizeof buf - n, ",\"stamp\":{\"frame\":%" PRIu32 ",\"ms\":%" PRIu64 "}",
                           p.stamp_frame, p.stamp_ms);
    std::snprintf(buf + n, sizeof buf - n, "}");
    return buf;
}

bool recording_parse_page_json(const std::string& text, RecPageInfo* out) {
    // Descriptions written by other programs are turned away here, or below for want of time_us,
    // the one key that is required. For other keys that are missing or malformed, *out keeps what
    // the caller put there.
    if (text.empty() || text[0] != '{') return false;
    const char* p = skip_to(text, "time_us");
    int64_t v = 0;
    if (p == nullptr || !read_int(p, &v)) return false;
    out->time_us = v;
    if ((p = skip_to(text, "index")) != nullptr && read_int(p, &v)) out->index = static_cast<uint64_t>(v);
    if ((p = skip_to(text, "attached")) != nullptr) out->attached = std::strncmp(p, "true", 4) == 0;
    int64_t a[4];
    if (read_ints(text, "image", 2, a)) {
        out->image_width = static_cast<I32>(a[0]);
        out->image_height = static_cast<I32>(a[1]);
    }
    if (read_ints(text, "window", 4, a)) {
        out->x0 = static_cast<I32>(a[0]);
        out->y0 = static_cast<I32>(a[1]);
        out->dx = static_cast<I32>(a[2]);
        out->dy = static_cast<I32>(a[3]);
    }
    if (read_ints(text, "step", 2, a)) {
        out->incrx = static_cast<I32>(a[0]);
        out->incry = static_cast<I32>(a[1]);
    }
    // The keys frame and ms are looked up directly, without going through the stamp object around
    // them. stamped is set here but never cleared, so the caller should pass a fresh RecPageInfo.
    if ((p = skip_to(text, "frame")) != nullptr && read_int(p, &v)) {
        out->stamped = true;
        out->stamp_frame = static_cast<uint32_t>(v);
        if ((p = skip_to(text, "ms")) != nullptr && read_int(p, &v)) out->stamp_ms = static_cast<uint64_t>(v);
    }
    return true;
}

// ---- writing ----

RecordingWriter::~RecordingWriter() {
    // A failure at this point has nobody to report to; a caller who wants to know calls close()
    // first.
    std::string ignored;
    close(&ignored);
}

bool RecordingWriter::open(const std::string& path, bool bigtiff, RecCompression compression,
                           const std::string& software, std::string* err) {
    install_handlers();
    // Checked before the file is created, so that asking for a missing codec does not empty an
    // existing recording.
    if (compression == RecCompression::Zstd && !recording_zstd_supported()) {
        *err = "this libtiff has no zstd codec: use --compress deflate";
        return false;
    }
    io_ = Io{};
    io_.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (io_.fd < 0) {
        *err = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    tLastTiffError.clear();
    // libtiff keeps the address of io_ and uses it in every callback, so the writer must stay
    // where it is in memory while the file is open. "w8" makes a BigTIFF, "w" a classic file.
    tif_ = TIFFClientOpen(path.c_str(), bigtiff ? "w8" : "w", &io_, io_read, io_write, io_seek, io_close, io_size,
                          io_map, io_unmap);
    if (tif_ == nullptr) {
        *err = tiff_error("cannot write " + path);
        if (io_.write_errno != 0) *err += std::string(": ") + std::strerror(io_.write_errno);
        ::close(io_.fd);
        io_.fd = -1;
        return false;
    }
    // Only the header is in the file now. If the first page fails, the file is cut back to this
    // size.
    end_ = io_size(&io_);
    pages_ = 0;
    bigtiff_ = bigtiff;
    compression_ = compression;
    path_ = path;
    software_ = software;
    return true;
}

// Ends the recording after a failed page and always returns false, so that write_page() can return
// its result directly. The TIFF structure goes before the cut, so that whatever the page left
// beyond end_ is removed. With tif_ null, later pages are refused and close() has nothing to do.
bool RecordingWriter::fail_page(const std::string& what, std::string* err, bool* disk_full) {
    const int e = io_.write_errno;
    *err = tiff_error(what);
    if (e != 0) *err += std::string(": ") + std::strerror(e);
    // A quota or a limit on file size counts as a full disk too.
    if (disk_full != nullptr) *disk_full = e == ENOSPC || e == EDQUOT || e == EFBIG;
    // Nothing more of this page may reach the file: the structure is freed without a flush.
    TIFFCleanup(as_tiff(tif_));
    tif_ = nullptr;
    if (!truncate_to_whole_pages(io_.fd, end_, bigtiff_))
        *err += std::string("; the file could not be cut back to its whole pages: ") + std::strerror(errno);
    ::close(io_.fd);
    io_.fd = -1;
    return false;
}

bool RecordingWriter::write_page(const RecFrame& f, const std::string& description, std::string* err,
                                 bool* disk_full) {
    if (disk_full != nullptr) *disk_full = false;
    if (tif_ == nullptr) {
        *err = "the recording is closed";
        return false;
    }
    TIFF* tif = as_tiff(tif_);
    const uint64_t pageBytes = f.bytes();
    // The test takes the uncompressed size even when the page will be compressed, as the result is
    // not known beforehand; 4096 leaves room for what goes beside the samples. The pages already
    // written stay in the file, but the recording ends here.
    if (!bigtiff_ && end_ + pageBytes + 4096 > kRecClassicLimit) {
        *err = "the file reached the 4 GiB a classic TIFF can hold (record with --bigtiff for more)";
        if (disk_full != nullptr) *disk_full = false;
        TIFFCleanup(tif);
        tif_ = nullptr;
        ::close(io_.fd);
        io_.fd = -1;
        return false;
    }
    const int bps = f.bytes_per_sample;
    // An RGB row of 1024 pixels takes 3072 bytes, so a strip gets 262144 / 3072 = 85 rows. The
    // height must be at least 1, because clamp needs its upper bound no smaller than its lower
    // one.
    const size_t rowBytes = size_t(f.width) * size_t(f.planes) * size_t(bps);
    // Strips of about 256 KiB: small enough for a reader's memory, large enough for few of them.
    const uint32_t rowsPerStrip =
        static_cast<uint32_t>(std::clamp<size_t>((size_t{256} << 10) / std::max<size_t>(rowBytes, 1), 1, size_t(f.height)));
    const uint16_t compression = compression_ == RecCompression::Deflate ? COMPRESSION_ADOBE_DEFLATE
#ifdef COMPRESSION_ZSTD
                                 : compression_ == RecCompression::Zstd ? COMPRESSION_ZSTD
#endif
                                                                          : COMPRESSION_NONE;
    // Every tag is set again for each page, since libtiff starts a new directory with defaults
    // after writing one. The chain stops at the first tag that is refused.
    bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(f.width)) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(f.height)) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8 * bps)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(f.planes)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.planes == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) == 1 &&
              TIFFSetField(tif, TIFFTAG_SOFTWARE, software_.c_str()) == 1;
    // Grey accounts for one sample per pixel; the second one has to be declared as extra.
    if (ok && f.planes == 2) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNSPECIFIED};
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) == 1;
    }
    if (!ok) return fail_page("cannot describe page " + std::to_string(pages_), err, disk_full);

    const size_t planeBytes = size_t(f.width) * size_t(f.height) * size_t(bps);
    // One plane in the host's order is the reply's payload itself (this little-endian machine's):
    // no copy. Without a predictor libtiff leaves the buffer it is given as it is.
    const bool direct = f.planes == 1 && (bps == 1 || std::endian::native == std::endian::little);
    // Sized for a full strip; a shorter last strip uses the front of it.
    if (!direct) interleaved_.resize(size_t(rowsPerStrip) * rowBytes);
    // The last strip may be short: 768 rows in strips of 85 make nine full strips and one of 3
    // rows.
    for (uint32_t row = 0, strip = 0; row < static_cast<uint32_t>(f.height); row += rowsPerStrip, ++strip) {
        const uint32_t rows = std::min<uint32_t>(rowsPerStrip, static_cast<uint32_t>(f.height) - row);
        U8* data = nullptr;
        if (direct) {
            // libtiff takes a pointer to non-const data even for writing.
            data = const_cast<U8*>(f.samples) + size_t(row) * rowBytes;
        } else {
            data = interleaved_.data();
            for (uint32_t y = 0; y < rows; ++y) {
                U8* out = data + size_t(y) * rowBytes;
                // Byte offset of this row within a plane; the same row of plane p lies p *
                // planeBytes further on.
                const size_t at = size_t(row + y) * size_t(f.width) * bps;
                const U8* in0 = f.samples + at;
                if (bps == 1 && f.planes == 3) {
                    // The common colour case in one pass: each pixel's three samples side by side.
                    const U8 *in1 = in0 + planeBytes, *in2 = in1 + planeBytes;
                    for (int x = 0; x < f.width; ++x) {
                        out[3 * size_t(x)] = in0[x];
                        out[3 * size_t(x) + 1] = in1[x];
                        out[3 * size_t(x) + 2] = in2[x];
                    }
                    continue;
                }
                for (int p = 0; p < f.planes; ++p) {
                    const U8* in = in0 + size_t(p) * planeBytes;
                    if (bps == 1) {
                        // With two planes, pixel 5 goes to bytes 10 and 11 of the row.
                        for (int x = 0; x < f.width; ++x) out[size_t(x) * f.planes + p] = in[x];
                    } else {
                        for (int x = 0; x < f.width; ++x)
                            le_to_host(out + (size_t(x) * f.planes + p) * bps, in + size_t(x) * bps, bps);
                    }
                }
            }
        }
        // Uncompressed strips are the samples themselves: written as they are, without libtiff's
        // copy through its encoder's buffer.
        const tmsize_t n = static_cast<tmsize_t>(size_t(rows) * rowBytes);
        // A raw strip gets no byte swapping either, which fits because the file is in the host's
        // order, as are the samples by now.
        if ((compression == COMPRESSION_NONE ? TIFFWriteRawStrip(tif, strip, data, n)
                                             : TIFFWriteEncodedStrip(tif, strip, data, n)) < 0)
            return fail_page("cannot write page " + std::to_string(pages_), err, disk_full);
    }
    if (TIFFWriteDirectory(tif) != 1)
        return fail_page("cannot write the directory of page " + std::to_string(pages_), err, disk_full);
    // Moved only once the directory is written: from here on a failure of a later page leaves this
    // one in the file.
    end_ = io_size(&io_);
    ++pages_;
    return true;
}

bool RecordingWriter::close(std::string* err) {
    // A second call, or one after a failed page, succeeds without doing anything and leaves *err
    // alone.
    if (tif_ == nullptr) return true;
    // Every page's directory is written already: closing writes nothing more unless a write is
    // pending, and a failure of it cannot spoil the pages before.
    TIFFClose(as_tiff(tif_));
    tif_ = nullptr;
    // TIFFClose returns nothing, so a failed last write shows only in write_errno. io_close leaves
    // the descriptor open, hence the separate close below, whose error is reported only if there
    // was none before.
    bool ok = io_.write_errno == 0;
    if (!ok) *err = "cannot finish " + path_ + ": " + std::strerror(io_.write_errno);
    if (::close(io_.fd) != 0 && ok) {
        *err = "cannot finish " + path_ + ": " + std::strerror(errno);
        ok = false;
    }
    io_.fd = -1;
    return ok;
}

// ---- reading ----

RecordingReader::~RecordingReader() {
    if (tif_ != nullptr) TIFFClose(as_tiff(tif_));
}

bool RecordingReader::open(const std::string& path, std::string* err) {
    install_handlers();
    tLastTiffError.clear();
    // Opening loads the first directory already, so next() starts with the page that is current
    // and moves on afterwards.
    tif_ = TIFFOpen(path.c_str(), "r");
    if (tif_ == nullptr) {
        *err = tiff_error("cannot read " + path + " as a TIFF file");
        return false;
    }
    path_ = path;
    next_ = 0;
    at_end_ = false;
    return true;
}

// Works after the last page as well, since at_end_ is cleared along with the page number.
bool RecordingReader::rewind(std::string* err) {
    if (TIFFSetDirectory(as_tiff(tif_), 0) != 1) {
        *err = tiff_error("cannot go back to the first page of " + path_);
        return false;
    }
    next_ = 0;
    at_end_ = false;
    return true;
}

bool RecordingReader::next(RecPage* out, std::string* err) {
    // False with an empty *err means that there are no more pages; false with a message means that
    // this page could not be read. After a failure the page number does not advance.
    err->clear();
    if (tif_ == nullptr || at_end_) return false;
    TIFF* tif = as_tiff(tif_);
    const std::string page = "page " + std::to_string(next_) + " of " + path_;
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    const uint16_t bits = get_u16(tif, TIFFTAG_BITSPERSAMPLE, 1);
    const uint16_t spp = get_u16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    const uint16_t format = get_u16(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const uint16_t planar = get_u16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // A page without this tag is taken as RGB or grey by its number of samples, and so passes the
    // test below.
    uint16_t photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const int bps = bits / 8;
    U32 type = 0;
    // The bit depth is tested first because bits / 8 would turn 12 bits into 1 byte. Signed and
    // untyped samples are accepted and their bits copied unchanged.
    const bool fits = (bits == 8 || bits == 16 || bits == 32) && recording_image_type(spp, bps, &type) &&
                      (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_VOID) &&
                      (spp == 3 ? photometric == PHOTOMETRIC_RGB : photometric == PHOTOMETRIC_MINISBLACK);
    if (!fits || w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
        char what[256];
        std::snprintf(what, sizeof what, "%s holds %ux%u pixels of %u sample%s of %u-bit %s, %s", page.c_str(), w, h,
                      spp, spp == 1 ? "" : "s", bits, sample_format_name(format), photometric_name(photometric));
        *err = std::string(what) +
               ": no image type takes it (one grey plane of 8, 16 or 32 bits, two grey planes of 8 bits, or "
               "8-bit RGB)";
        return false;
    }
    const char* desc = nullptr;
    // Copied into a string, because the text belongs to libtiff and goes away when the next
    // directory is read.
    out->description = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) == 1 && desc != nullptr ? desc : "";
    out->width = static_cast<int>(w);
    out->height = static_cast<int>(h);
    out->planes = spp;
    out->bytes_per_sample = bps;
    const size_t planeBytes = size_t(w) * h * bps;
    out->samples.resize(planeBytes * spp);

    // Copies a block read by libtiff (blockW samples wide per row, `inBuf` samples per pixel, the
    // host's order) of bw x bh pixels at (bx, by) into the planes, from plane `first` on.
    auto place = [&](const U8* buf, uint32_t blockW, int inBuf, int first, uint32_t bx, uint32_t by, uint32_t bw,
                     uint32_t bh) {
        for (uint32_t y = 0; y < bh; ++y)
            for (int s = 0; s < inBuf; ++s) {
                U8* dst = out->samples.data() + size_t(first + s) * planeBytes + (size_t(by + y) * w + bx) * bps;
                // In an interleaved RGB block, sample 1 of pixel 4 in the first row is at index 4
                // * 3 + 1 = 13; it goes to place 4 of that row in the second plane.
                const U8* src = buf + (size_t(y) * blockW * inBuf + s) * bps;
                for (uint32_t x = 0; x < bw; ++x)
                    le_to_host(dst + size_t(x) * bps, src + size_t(x) * inBuf * bps, bps);  // its own inverse
            }
    };
    // Pages with separate planes are read plane by plane, one sample per pixel; others in a single
    // pass with all samples together.
    const int inBuf = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
    const int passes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
    tLastTiffError.clear();
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        // The loops below advance by these sizes and would never end with a zero.
        if (tw == 0 || th == 0) {
            *err = page + " has tiles of no size";
            return false;
        }
        buf_.resize(static_cast<size_t>(TIFFTileSize(tif)));
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t ty = 0; ty < h; ty += th)
                for (uint32_t tx = 0; tx < w; tx += tw) {
                    const ttile_t t = TIFFComputeTile(tif, tx, ty, 0, static_cast<uint16_t>(pass));
                    if (TIFFReadEncodedTile(tif, t, buf_.data(), static_cast<tmsize_t>(buf_.size())) < 0) {
                        *err = tiff_error("cannot read " + page);
                        return false;
                    }
                    // Tiles at the right and bottom edges are stored whole and reach past the
                    // picture, so only the part inside is copied. For a width of 700 and tiles of
                    // 256, the third column gives 700 - 512 = 188 pixels.
                    place(buf_.data(), tw, inBuf, pass, tx, ty, std::min(tw, w - tx), std::min(th, h - ty));
                }
    } else {
        uint32_t rps = h;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        // Without the tag, libtiff's default is a huge number, which becomes one strip of h rows
        // here. The clamp also keeps the sum in the next line within 32 bits.
        rps = std::clamp<uint32_t>(rps, 1, h);
        const uint32_t stripsPerPass = (h + rps - 1) / rps;
        buf_.resize(static_cast<size_t>(TIFFStripSize(tif)));
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t s = 0; s < stripsPerPass; ++s) {
                // With 1000 rows in strips of 300 there are four strips, and the last holds 100
                // rows.
                const uint32_t rows = std::min(rps, h - s * rps);
                // Strips of separate planes are numbered on from plane to plane: with four strips
                // per plane, strip 2 of plane 1 is number 6.
                if (TIFFReadEncodedStrip(tif, pass * stripsPerPass + s, buf_.data(), static_cast<tmsize_t>(buf_.size())) <
                    0) {
                    *err = tiff_error("cannot read " + page);
                    return false;
                }
                place(buf_.data(), w, inBuf, pass, 0, s * rps, w, rows);
            }
    }
    ++next_;
    // Loads the next page's directory now, so the tags of the page just returned are no longer
    // available from libtiff. When there is none, this page still counts as read and the next call
    // reports the end.
    at_end_ = TIFFReadDirectory(tif) != 1;
    return true;
}

}  // namespace teskimgnet
