/*
 * Turns the 1, 2 or 4 byte samples of a reply into 8-bit grey or RGB pixels, and gathers the
 * statistics that can choose the range to spread. Text becomes a Levels through levels_parse,
 * levels_resolve settles its default mode, and levels_range makes a concrete low and high of it,
 * from sample_stats when the mode is automatic. levels_apply then maps the samples through that
 * range and the colour map. levels_rgb, levels_pixels_size and levels_identity describe its output
 * beforehand, so their conditions must change together with its branches.
 */
#include "levels.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace {

// Four bytes are a case of their own because shifting a 32-bit one by 32 is undefined. One byte
// gives 255, two give 65535.
constexpr uint32_t top_value(int bytesPerSample) {
    return bytesPerSample >= 4 ? UINT32_MAX : (uint32_t{1} << (8 * bytesPerSample)) - 1;
}

// Put together byte by byte, so the payload needs no alignment and the host's byte order does not
// matter.
uint32_t sample(const uint8_t* p, int bps) {
    switch (bps) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    default:
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    }
}

// The whole text must be one decimal number: "12x" fails because parsing stops before its end, and
// 4294967296 fails as out of range.
bool parse_u32(std::string_view s, uint32_t* out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// Polynomial fits of the maps (degree 6, per channel, t in 0..1): within a level or two of the
// published 256-entry tables, and a few lines instead of 768 numbers each.
constexpr double kViridis[7][3] = {{0.2777273272234177, 0.005407344544966578, 0.3340998053353061},
                                   {0.1050930431085774, 1.404613529898575, 1.384590162594685},
                                   {-0.3308618287255563, 0.214847559468213, 0.09509516302823659},
                                   {-4.634230498983486, -5.799100973351585, -19.33244095627987},
                                   {6.228269936347081, 14.17993336680509, 56.69055260068105},
                                   {4.776384997670288, -13.74514537774601, -65.35303263337234},
                                   {-5.435455855934631, 4.645852612178535, 26.3124352495832}};
constexpr double kInferno[7][3] = {{0.0002189403691192265, 0.001651004631001012, -0.01948089843709184},
                                   {0.1065134194856116, 0.5639564367884091, 3.932712388889277},
                                   {11.60249308247187, -3.972853965665698, -15.9423941062914},
                                   {-41.70399613139459, 17.43639888205313, 44.35414519872813},
                                   {77.162935699427, -33.40235894210092, -81.80730925738993},
                                   {-71.31942824499214, 32.62606426397723, 73.20951985803202},
                                   {25.13112622477341, -12.24266895238567, -23.07032500287172}};
// The diverging map: blue through a light grey to red, its stops at equal steps of lightness.
constexpr uint8_t kCoolwarm[5][3] = {{59, 76, 192}, {124, 159, 249}, {221, 221, 221}, {244, 154, 123}, {180, 4, 38}};

// The clamp comes before the cast because the fits can leave 0..1: the blue of kInferno at t = 0
// is about -0.019 and must become 0, not wrap.
uint8_t unit_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Horner's scheme from the highest power down, so row k of the table is the coefficient of t to
// the power k.
std::array<uint8_t, 3> poly_colour(const double (&c)[7][3], double t) {
    std::array<uint8_t, 3> out{};
    for (int ch = 0; ch < 3; ++ch) {
        double v = 0;
        for (int k = 6; k >= 0; --k) v = v * t + c[k][ch];
        out[static_cast<size_t>(ch)] = unit_byte(v);
    }
    return out;
}

// Three 8-bit planes to RGB triplets, vectorised: byte by byte this was a tenth of the hub's CPU at
// 1080p (0.8 ms a frame, 0.2 ms with AVX2, chosen at load time where the processor has it).
#if defined(__x86_64__) && defined(__clang__)
#define PLANES_VECTORISED [[gnu::target_clones("avx2", "default")]]
#elif defined(__x86_64__) && defined(__GNUC__)
#define PLANES_VECTORISED [[gnu::target_clones("avx2", "default"), gnu::optimize("O3")]]
#elif defined(__GNUC__) && !defined(__clang__)
#define PLANES_VECTORISED [[gnu::optimize("O3")]]
#else
#define PLANES_VECTORISED
#endif
// The restrict qualifiers promise that out overlaps none of the planes, which lets the loop be
// vectorised; out needs room for 3 * n bytes.
PLANES_VECTORISED void interleave3(const uint8_t* __restrict r, const uint8_t* __restrict g,
                                   const uint8_t* __restrict b, size_t n, uint8_t* __restrict out) {
    for (size_t i = 0; i < n; ++i) {
        out[3 * i] = r[i];
        out[3 * i + 1] = g[i];
        out[3 * i + 2] = b[i];
    }
}

}  // namespace

// *out is written on success only. LO must be strictly below HI, so "5,5" is refused, and "1,2,3"
// fails because everything after the first comma has to be one number.
bool levels_parse(const std::string& text, Levels* out, std::string* err) {
    if (text == "auto") {
        *out = {Levels::Auto, 0, 0};
        return true;
    }
    if (text == "full") {
        *out = {Levels::Full, 0, 0};
        return true;
    }
    const size_t comma = text.find(',');
    uint32_t lo = 0, hi = 0;
    if (comma != std::string::npos && parse_u32(std::string_view(text).substr(0, comma), &lo) &&
        parse_u32(std::string_view(text).substr(comma + 1), &hi) && lo < hi) {
        *out = {Levels::Manual, lo, hi};
        return true;
    }
    *err = "bad levels '" + text + "': give auto, full or LO,HI (sample values, LO below HI)";
    return false;
}

const char* cmap_name(Cmap c) {
    switch (c) {
    case Cmap::Viridis: return "viridis";
    case Cmap::Inferno: return "inferno";
    case Cmap::Coolwarm: return "coolwarm";
    case Cmap::Grey: break;
    }
    return "grey";
}

// The names come from cmap_name, so parsing and printing cannot drift apart, but a new map is
// accepted only once it is in this list too.
bool cmap_parse(const std::string& text, Cmap* out, std::string* err) {
    for (Cmap c : {Cmap::Grey, Cmap::Viridis, Cmap::Inferno, Cmap::Coolwarm})
        if (text == cmap_name(c)) {
            *out = c;
            return true;
        }
    *err = "bad cmap '" + text + "': give grey, viridis, inferno or coolwarm";
    return false;
}

// Has to run before levels_range, which treats an unresolved default as the full range even for
// wide samples.
Levels levels_resolve(Levels l, int bytesPerSample) {
    if (l.mode == Levels::Default) l.mode = bytesPerSample > 1 ? Levels::Auto : Levels::Full;
    return l;
}

// The bits the largest sample needs, at least 8 and at most the sample's width: a maximum of 1000
// in two-byte samples gives 10.
int SampleStats::data_bits() const {
    return std::clamp(static_cast<int>(std::bit_width(max)), 8, 8 * bytes_per_sample);
}

// Walks the bins until the running count reaches the wanted rank: with 1000 samples and q = 0.005,
// the bin holding the 5th smallest. The rank is at least 1, so that leading empty bins are never
// picked. A bin stands for its lower edge, which can lie below the smallest sample when shift is
// above 0; hence the clamp.
uint32_t SampleStats::percentile(double q) const {
    const auto want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count)));
    uint64_t seen = 0;
    for (size_t i = 0; i < fine.size(); ++i) {
        seen += fine[i];
        if (seen >= std::max<uint64_t>(want, 1)) return std::clamp(static_cast<uint32_t>(i << shift), min, max);
    }
    return max;
}

// Takes two passes, because the width of the bins depends on the maximum. Without samples it
// returns early with a count of 0 and no bins, which levels_range checks for.
SampleStats sample_stats(const uint8_t* samples, size_t n, int bytesPerSample) {
    SampleStats s;
    s.bytes_per_sample = bytesPerSample;
    s.count = n;
    if (n == 0) return s;
    const auto bps = static_cast<size_t>(bytesPerSample);
    s.min = UINT32_MAX;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = sample(samples + i * bps, bytesPerSample);
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
    }
    // At most 65536 bins: wider data is counted by its top 16 bits.
    s.shift = std::max(0, static_cast<int>(std::bit_width(s.max)) - 16);
    // Sized by the maximum, so no sample can index past the end. A maximum of 1000000 needs 20
    // bits, giving a shift of 4 and 62501 bins.
    s.fine.assign((static_cast<size_t>(s.max) >> s.shift) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++s.fine[sample(samples + i * bps, bytesPerSample) >> s.shift];
    return s;
}

LevelRange levels_range(Levels l, const SampleStats* stats, int bytesPerSample) {
    const uint32_t top = top_value(bytesPerSample);
    switch (l.mode) {
    // Limits wider than the samples are cut to their top: 100,70000 on two-byte samples becomes
    // 100 to 65535. Both ends may then be equal, which levels_apply copes with.
    case Levels::Manual: return {std::min(l.lo, top), std::min(l.hi, top)};
    case Levels::Auto:
        if (stats != nullptr && stats->count > 0) {
            LevelRange r{stats->percentile(0.005), stats->percentile(0.995)};
            // The percentile is its bin's lower edge, so the high end moves up to the bin's last
            // value, by 15 for a shift of 4, but not past the maximum. The sum is in 64 bits so
            // that it cannot wrap.
            if (stats->shift > 0) r.hi = std::min<uint64_t>(stats->max, r.hi + (uint64_t{1} << stats->shift) - 1);
            // A flat view: its one value in the middle of the range, not black.
            if (r.hi <= r.lo) {
                // A value of 500 gives 499 to 501, which levels_apply maps to 128.
                r.lo = r.lo > 0 ? r.lo - 1 : 0;
                r.hi = r.lo + 2;
            }
            return r;
        }
        // Automatic levels without any samples fall back to the full range.
        [[fallthrough]];
    default: return {0, top};
    }
}

// Returns the members of a JSON object without the enclosing braces, which the caller has to add.
// bins must be at least 1, as it divides the range.
std::string histogram_json(const SampleStats& s, Levels l, LevelRange r, int bins) {
    const int db = s.data_bits();
    const uint64_t range = uint64_t{1} << db;
    const uint64_t width = std::max<uint64_t>(1, range / static_cast<uint64_t>(bins));
    // The count can differ from bins: 10-bit data in 100 bins gets a width of 10 and 102 bins, and
    // the values 1020 to 1023 left over are counted in the last one.
    std::vector<uint64_t> coarse(static_cast<size_t>(range / width), 0);
    for (size_t i = 0; i < s.fine.size(); ++i)
        if (s.fine[i] != 0) coarse[std::min(coarse.size() - 1, static_cast<size_t>((uint64_t{i} << s.shift) / width))] += s.fine[i];
    // Indexed by the numeric value of the mode, so the order must follow the enumeration.
    static constexpr const char* kModes[] = {"default", "auto", "full", "manual"};
    std::string j = "\"bits\":" + std::to_string(8 * s.bytes_per_sample) + ",\"data_bits\":" + std::to_string(db) +
                    ",\"range\":[0," + std::to_string(range - 1) + "],\"bin_width\":" + std::to_string(width) +
                    ",\"count\":" + std::to_string(s.count) + ",\"min\":" + std::to_string(s.min) +
                    ",\"max\":" + std::to_string(s.max) + ",\"levels\":{\"mode\":\"" + kModes[l.mode] +
                    "\",\"lo\":" + std::to_string(r.lo) + ",\"hi\":" + std::to_string(r.hi) + "},\"bins\":[";
    for (size_t i = 0; i < coarse.size(); ++i) j += (i ? "," : "") + std::to_string(coarse[i]);
    return j + "]";
}

std::array<uint8_t, 3> cmap_colour(Cmap c, uint8_t index) {
    const double t = index / 255.0;
    switch (c) {
    case Cmap::Viridis: return poly_colour(kViridis, t);
    case Cmap::Inferno: return poly_colour(kInferno, t);
    case Cmap::Coolwarm: {
        const double at = t * 4;
        // Index 255 gives at = 4; holding k at 3 makes it the last stop with f = 1 instead of
        // reading beyond the table.
        const int k = std::min(3, static_cast<int>(at));
        const double f = at - k;
        std::array<uint8_t, 3> out{};
        for (size_t ch = 0; ch < 3; ++ch)
            out[ch] = static_cast<uint8_t>(std::lround(kCoolwarm[k][ch] * (1 - f) + kCoolwarm[k + 1][ch] * f));
        return out;
    }
    case Cmap::Grey: break;
    }
    return {index, index, index};
}

bool levels_rgb(int planes, Cmap c) { return planes == 3 || c != Cmap::Grey; }

// Three planes already fill three bytes a pixel, so only mapped planes grow: one of 640 x 480
// takes 307200 bytes in grey and 921600 in colour.
size_t levels_pixels_size(size_t plane, int planes, Cmap c) {
    const size_t n = plane * static_cast<size_t>(planes);
    return planes != 3 && c != Cmap::Grey ? 3 * n : n;
}

// When true, the payload itself can go to the encoder. Three planes never qualify, since they have
// to be interleaved first.
bool levels_identity(int planes, int bytesPerSample, LevelRange r, Cmap c) {
    return bytesPerSample == 1 && planes != 3 && c == Cmap::Grey && r.lo == 0 && r.hi == 255;
}

// out must hold levels_pixels_size bytes and not overlap the payload. With three planes the colour
// map is ignored.
void levels_apply(const uint8_t* payload, size_t plane, int planes, int bytesPerSample, LevelRange r, Cmap c,
                  uint8_t* out) {
    const size_t n = plane * static_cast<size_t>(planes);
    if (bytesPerSample == 1 && r.lo == 0 && r.hi == 255) {
        // Full levels of 8-bit samples are the samples: the common colour camera goes straight through.
        if (planes == 3) return interleave3(payload, payload + plane, payload + 2 * plane, plane, out);
        if (c == Cmap::Grey) return static_cast<void>(std::copy_n(payload, n, out));
    }
    const auto bps = static_cast<size_t>(bytesPerSample);
    // Never 0, so the division below is defined; when both ends are equal, values up to lo give 0
    // and those above give 255.
    const uint64_t span = r.hi > r.lo ? uint64_t{r.hi} - r.lo : 1;
    const auto level = [&](uint32_t v) -> uint8_t {
        if (v <= r.lo) return 0;
        if (v >= r.hi) return 255;
        // Rounds to nearest, in 64 bits because a 32-bit difference times 255 would overflow. With
        // levels 100 to 1100, 600 gives (500 * 255 + 500) / 1000 = 128.
        return static_cast<uint8_t>(((uint64_t{v} - r.lo) * 255 + span / 2) / span);
    };
    // Up to 16 bits a table of every sample value is cheaper than the arithmetic per sample.
    std::vector<uint8_t> table;
    // For four-byte samples the table stays empty, which is how the lookup below knows to compute
    // each level.
    if (bytesPerSample <= 2) {
        table.resize(size_t{top_value(bytesPerSample)} + 1);
        for (size_t v = 0; v < table.size(); ++v) table[v] = level(static_cast<uint32_t>(v));
    }
    const auto at = [&](size_t i) -> uint8_t {
        const uint32_t v = sample(payload + i * bps, bytesPerSample);
        return table.empty() ? level(v) : table[v];
    };
    if (planes == 3) {
        for (size_t i = 0; i < plane; ++i)
            for (size_t p = 0; p < 3; ++p) out[3 * i + p] = at(p * plane + i);
        return;
    }
    if (c == Cmap::Grey) {
        for (size_t i = 0; i < n; ++i) out[i] = at(i);
        return;
    }
    // The level has only 256 values, so the map is evaluated once for each of them instead of once
    // per sample.
    std::array<std::array<uint8_t, 3>, 256> colours;
    for (size_t k = 0; k < 256; ++k) colours[k] = cmap_colour(c, static_cast<uint8_t>(k));
    for (size_t i = 0; i < n; ++i) std::copy_n(colours[at(i)].data(), 3, out + 3 * i);
}

void levels_apply(const uint8_t* payload, size_t plane, int planes, int bytesPerSample, LevelRange r, Cmap c,
                  std::vector<uint8_t>* out, bool* rgb) {
    out->resize(levels_pixels_size(plane, planes, c));
    *rgb = levels_rgb(planes, c);
    levels_apply(payload, plane, planes, bytesPerSample, r, c, out->data());
}
