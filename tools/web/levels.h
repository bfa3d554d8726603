// Levels and colour maps: how samples of any depth become the 8-bit picture a browser is sent.
//
// A 12-bit camera's samples (0..4095 in 16-bit samples) shown by their top 8 bits are black; the levels
// choose the sample range that spans black to white (or the map's first to last colour):
//
//   levels=auto      the 0.5 % and 99.5 % points of the view's own samples (the default above 8 bits)
//   levels=LO,HI     in sample units, LO below HI
//   levels=full      the whole range of the sample type (the default for 8-bit samples)
//   cmap=NAME        grey, viridis, inferno (perceptually uniform), coolwarm (diverging, for data
//                    around a middle value); one plane or two; three planes stay RGB
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

struct Levels {
    enum Mode : uint8_t { Default, Auto, Full, Manual };
    Mode mode = Default;
    uint32_t lo = 0, hi = 0;  // Manual only
    auto operator<=>(const Levels&) const = default;
};

enum class Cmap : uint8_t { Grey, Viridis, Inferno, Coolwarm };

// Reads a levels= or cmap= value; false with a message for the viewer in *err.
bool levels_parse(const std::string& text, Levels* out, std::string* err);
bool cmap_parse(const std::string& text, Cmap* out, std::string* err);
const char* cmap_name(Cmap c);

// Default as what it stands for at this sample width: auto above 8 bits, full at 8.
Levels levels_resolve(Levels l, int bytesPerSample);

// The samples of a view counted: `fine` bins of one sample value each up to 16 bits (32-bit samples by
// their top 16), which the percentiles and the coarse histogram are read from.
struct SampleStats {
    int bytes_per_sample = 1;
    uint64_t count = 0;
    uint32_t min = 0, max = 0;
    int shift = 0;               // fine bin i holds the values i << shift up to the next
    std::vector<uint32_t> fine;

    // Bits the largest sample needs, at least 8: "12-bit data in 16-bit samples" where the data tells.
    int data_bits() const;
    // The sample value below which a fraction q (0..1) of the samples lie.
    uint32_t percentile(double q) const;
};

// Counts n samples of bytesPerSample little-endian bytes.
SampleStats sample_stats(const uint8_t* samples, size_t n, int bytesPerSample);

// The chosen sample range: lo maps to the darkest, hi to the brightest. Auto needs the stats.
struct LevelRange {
    uint32_t lo = 0, hi = 255;
};
LevelRange levels_range(Levels resolved, const SampleStats* stats, int bytesPerSample);

// The stats as JSON: `bins` bins over [0, 2^data_bits), min, max, count and the chosen levels.
std::string histogram_json(const SampleStats& s, Levels resolved, LevelRange r, int bins);

// The map's colour of index 0..255.
std::array<uint8_t, 3> cmap_colour(Cmap c, uint8_t index);

// Samples to 8-bit pixels for the encoder: planes planes of `plane` samples each, laid out as a reply
// carries them. Three planes become interleaved RGB; one or two (one below the other) grey, or RGB
// through the map when it is not grey (levels_rgb). out holds levels_pixels_size bytes.
bool levels_rgb(int planes, Cmap c);
size_t levels_pixels_size(size_t plane, int planes, Cmap c);
void levels_apply(const uint8_t* payload, size_t plane, int planes, int bytesPerSample, LevelRange r, Cmap c,
                  uint8_t* out);
// The same into a vector of its own; *rgb tells which came out.
void levels_apply(const uint8_t* payload, size_t plane, int planes, int bytesPerSample, LevelRange r, Cmap c,
                  std::vector<uint8_t>* out, bool* rgb);
// True where the pixels are the payload itself (8-bit grey at full levels): nothing to apply.
bool levels_identity(int planes, int bytesPerSample, LevelRange r, Cmap c);
