/*
 * Prints the tools' messages and parses their numeric arguments. Window and step texts pass
 * through the list parser, which hands each item to the integer parser, so one set of syntax rules
 * covers them all. Parsers print nothing and return false on bad input; the error printers return
 * an exit status and leave exiting to the caller.
 */
#include "cli.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

int cli_usage_error(const char* prog, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", prog);
    return kCliExitUsage;
}

int cli_failure(const char* prog, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return kCliExitFailure;
}

void cli_warning(const char* prog, const std::string& msg) { std::fprintf(stderr, "%s: warning: %s\n", prog, msg.c_str()); }

std::string cli_unknown_option(const std::string& opt) { return "unknown option '" + opt + "'"; }

std::string cli_missing_value(const std::string& opt) { return "option '" + opt + "' needs a value"; }

const char* cli_version() { return TESKIMGNET_VERSION; }

void cli_print_version(const char* prog, FILE* out) { std::fprintf(out, "%s %s\n", prog, cli_version()); }

bool cli_parse_int(const char* s, long lo, long hi, long* out) {
    // strtol would skip leading blanks and take a plus sign, so " 5" and "+5" are refused here.
    const bool digitFirst = (s[0] >= '0' && s[0] <= '9') || (s[0] == '-' && s[1] >= '0' && s[1] <= '9');
    if (!digitFirst) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // On overflow strtol returns the limit of long, which could pass the range check; errno tells
    // it apart.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool cli_parse_real(const char* s, double above, double at_most, double* out) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // The comparisons are negated so that NaN, which fails both, is refused.
    if (errno != 0 || end == s || *end != '\0' || !(v > above) || !(v <= at_most)) return false;
    *out = v;
    return true;
}

bool cli_parse_list(const char* s, char sep, int n, long lo, long hi, long* out) {
    const std::string text(s);
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = text.find(sep, pos);
        const bool last = i == n - 1;
        // With n = 4, "1,2,3" fails at i = 2 for lack of a separator, "1,2,3,4,5" at i = 3 for
        // having one.
        if (last != (at == std::string::npos)) return false;
        const std::string item = text.substr(pos, last ? std::string::npos : at - pos);
        // Items before a bad one are already stored, so out may be partly overwritten on failure.
        if (!cli_parse_int(item.c_str(), lo, hi, &out[i])) return false;
        pos = at + 1;
    }
    return true;
}

bool cli_parse_window(const char* s, long out[4], std::string* err) {
    if (cli_parse_list(s, ',', 4, 0, INT32_MAX, out) && out[2] >= 1 && out[3] >= 1) return true;
    *err = std::string("bad window (X,Y,W,H; W and H at least 1): ") + s;
    return false;
}

bool cli_parse_step(const char* s, long out[2], std::string* err) {
    if (cli_parse_list(s, ',', 2, 1, INT32_MAX, out)) return true;
    *err = std::string("bad step (SX,SY, each at least 1): ") + s;
    return false;
}

std::string cli_option_name(int optopt, const char* word) {
    // An unknown long option leaves optopt 0, so the word is used.
    if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
    return word;
}
