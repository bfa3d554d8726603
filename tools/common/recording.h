// Recordings: multi-page TIFF files (through libtiff) whose pages are frames of the served image,
// each exact at its own sample width, and the reader that plays any TIFF whose samples fit an image
// type of the table. Built only where libtiff is (TESKIMGNET_HAVE_TIFF).
//
// A page holds one plane as grey (SamplesPerPixel 1, MinIsBlack), two planes as grey with an extra
// sample, three 8-bit planes as RGB; several planes are interleaved in the page (PlanarConfig
// contiguous), the way common readers expect them. Samples are unsigned, 8, 16 or 32 bits. Each
// page's ImageDescription is one line of JSON (recording_page_json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace teskimgnet {

enum class RecCompression { None, Deflate, Zstd };

// True when this libtiff can write and read zstd-compressed pages.
bool recording_zstd_supported();
// "none", "deflate" or "zstd" into *out; false for anything else.
bool recording_parse_compression(const std::string& text, RecCompression* out);

// Above this many bytes a classic TIFF cannot go on: its offsets are 32 bits. A margin below 4 GiB
// leaves room for the last directory.
inline constexpr uint64_t kRecClassicLimit = (uint64_t{1} << 32) - (uint64_t{1} << 20);

// One frame as a reply carries it: `planes` planes of height rows of width samples, each sample
// bytes_per_sample (1, 2 or 4) little-endian bytes, planes one after another.
struct RecFrame {
    int width = 0;
    int height = 0;
    int planes = 1;
    int bytes_per_sample = 1;
    const U8* samples = nullptr;

    uint64_t bytes() const {
        return uint64_t(width) * uint64_t(height) * uint64_t(planes) * uint64_t(bytes_per_sample);
    }
};

// What a page's description tells about the frame, beside its samples.
struct RecPageInfo {
    uint64_t index = 0;
    int64_t time_us = 0;     // capture time: microseconds since the epoch, by the recorder's clock
    bool attached = false;   // false: the server's placeholder picture
    I32 image_width = 0, image_height = 0;  // the whole image's size; 0 for the placeholder
    I32 x0 = 0, y0 = 0, dx = 0, dy = 0;    // the window as served (dy of one plane)
    I32 incrx = 1, incry = 1;
    bool stamped = false;    // the test pattern's stamp was read from the frame
    uint32_t stamp_frame = 0;
    uint64_t stamp_ms = 0;
};

// The description's one line of JSON, for example
//   {"index":0,"time_us":1767350000123456,"attached":true,"image":[640,480],"window":[0,0,640,480],
//    "step":[1,1],"stamp":{"frame":12,"ms":1767350000100}}
// ("image" is null for the placeholder, "stamp" only where one was read).
std::string recording_page_json(const RecPageInfo& p);
// Reads the fields recording_page_json writes; false when the text is no such line (a TIFF from
// elsewhere). Fields it lacks keep their values in *out.
bool recording_parse_page_json(const std::string& text, RecPageInfo* out);

// Writes pages one after another. A page is in the file, readable, once write_page returned true.
// When a write fails (a full disk) the page being written is cut off again and the file left ending
// with the pages before it: complete and readable.
class RecordingWriter {
public:
    RecordingWriter() = default;
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Creates (or truncates) path; bigtiff chooses 64-bit offsets.
    bool open(const std::string& path, bool bigtiff, RecCompression compression, const std::string& software,
              std::string* err);
    // Appends one page. False with *err on failure; *disk_full tells that the disk (or a quota) had no
    // room. After a failure the writer is closed: the file holds the pages before.
    bool write_page(const RecFrame& frame, const std::string& description, std::string* err,
                    bool* disk_full = nullptr);
    // Finishes the file. False with *err when the last write failed.
    bool close(std::string* err);

    uint64_t pages() const { return pages_; }
    uint64_t file_bytes() const { return end_; }
    bool bigtiff() const { return bigtiff_; }
    bool is_open() const { return tif_ != nullptr; }

    // libtiff's client I/O, by descriptor, so that the errno of a failed write is kept.
    struct Io {
        int fd = -1;
        uint64_t pos = 0;
        uint64_t end = 0;
        int write_errno = 0;
    };

private:
    bool fail_page(const std::string& what, std::string* err, bool* disk_full);

    void* tif_ = nullptr;  // TIFF*
    Io io_;
    uint64_t end_ = 0;     // file size after the last whole page
    uint64_t pages_ = 0;
    bool bigtiff_ = false;
    RecCompression compression_ = RecCompression::None;
    std::string path_;
    std::string software_;
    std::vector<U8> interleaved_;
};

// One page as read: planes of rows of samples, little-endian, as a reply carries them.
struct RecPage {
    int width = 0;
    int height = 0;
    int planes = 1;
    int bytes_per_sample = 1;
    std::vector<U8> samples;
    std::string description;  // the ImageDescription, empty when the page has none
};

// Reads the pages of any TIFF libtiff opens, one after another. A page whose samples fit no image
// type of the table (one, two or three planes of 8 bits, one of 16 or 32) is refused, naming what
// it holds.
class RecordingReader {
public:
    RecordingReader() = default;
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    bool open(const std::string& path, std::string* err);
    // The next page into *out; false at the end (*err empty) or on a failure or refusal (*err set).
    bool next(RecPage* out, std::string* err);
    // Back to the first page.
    bool rewind(std::string* err);
    // The page next() reads next, counted from 0.
    uint64_t position() const { return next_; }

private:
    void* tif_ = nullptr;  // TIFF*
    std::string path_;
    uint64_t next_ = 0;
    bool at_end_ = false;
    std::vector<U8> buf_;
};

// The image type of the table that carries planes of bytes_per_sample-byte samples (gray8, gray16,
// gray32, planes2, rgb); false when none does.
bool recording_image_type(int planes, int bytes_per_sample, U32* type);

}  // namespace teskimgnet
