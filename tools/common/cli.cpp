#include "cli.h"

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
