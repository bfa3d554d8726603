/*
 * Turns a request's query parameters into a ViewQuery, refusing the whole query at the first
 * parameter that is unknown, repeated or malformed. Number lists go through one strict parser,
 * levels and colour maps through their own. Nothing here knows the image's size, so a window that
 * parses may still not fit it.
 */
#include "query.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace {

// Comma-separated decimal integers, each in [lo, INT32_MAX]; nothing else, not even blanks.
bool parse_ints(const std::string& text, long long lo, std::vector<I32>* out) {
    out->clear();
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        long long v = 0;
        // Needed before from_chars, which would accept a minus sign. It also refuses empty text
        // and stray commas: after "1," the loop comes back with p == end.
        if (p == end || *p < '0' || *p > '9') return false;
        const auto [next, ec] = std::from_chars(p, end, v);
        // The range is checked while v is still wide, so the cast below cannot change the value.
        if (ec != std::errc{} || v < lo || v > INT32_MAX) return false;
        out->push_back(static_cast<I32>(v));
        p = next;
        if (p == end) return true;
        if (*p++ != ',') return false;
    }
}

}  // namespace

bool parse_view_query(const std::multimap<std::string, std::string>& params, unsigned takes, ViewQuery* out,
                      std::string* err) {
    // Filled locally, so a refusal leaves *out untouched.
    ViewQuery q;
    std::vector<I32> v;
    for (const auto& [name, value] : params) {
        if (params.count(name) > 1) {
            *err = "parameter '" + name + "' is given more than once";
            return false;
        }
        if (name == "window") {
            // parse_ints lets zeros through for X and Y, so W and H need their own check: 0,0,0,5
            // fails on v[2].
            if (!parse_ints(value, 0, &v) || v.size() != 4 || v[2] < 1 || v[3] < 1) {
                *err = "bad window '" + value + "': give X,Y,W,H, whole numbers, W and H at least 1";
                return false;
            }
            q.key.whole = false;
            q.key.x0 = v[0];
            q.key.y0 = v[1];
            q.key.dx = v[2];
            q.key.dy = v[3];
        } else if (name == "step") {
            if (!parse_ints(value, 1, &v) || v.size() > 2) {
                *err = "bad step '" + value + "': give S or SX,SY, whole numbers of at least 1";
                return false;
            }
            // A successful parse holds at least one number, so v[0] exists; step=3 gives 3,3.
            q.key.incrx = v[0];
            // Without its bit in takes, a name drops to the last branch and is refused, not
            // ignored.
            q.key.incry = v.size() == 2 ? v[1] : v[0];
        } else if (name == "levels" && (takes & kViewLevels) != 0) {
            if (!levels_parse(value, &q.levels, err)) return false;
        } else if (name == "cmap" && (takes & kViewLevels) != 0) {
            if (!cmap_parse(value, &q.cmap, err)) return false;
        } else if (name == "quality" && (takes & kViewQuality) != 0) {
            if (!parse_ints(value, 1, &v) || v.size() != 1 || v[0] > 100) {
                *err = "bad quality '" + value + "': give a whole number from 1 to 100";
                return false;
            }
            q.quality = v[0];
        } else {
            *err = "unknown parameter '" + name + "' (known: window, step" +
                   ((takes & kViewQuality) != 0 ? ", quality" : "") + ((takes & kViewLevels) != 0 ? ", levels, cmap)" : ")");
            return false;
        }
    }
    *out = q;
    return true;
}
