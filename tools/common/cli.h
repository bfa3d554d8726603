// Command-line habits every tool shares, so that they word things alike: usage errors end with a hint
// to --help and status 2, other failures with status 1, unknown options and missing values are
// reported in one wording, and --version prints the program's name and the project's version.
#pragma once

#include <cstdio>
#include <string>

inline constexpr int kCliExitFailure = 1;
inline constexpr int kCliExitUsage = 2;

// "PROG: MSG" and "Try 'PROG --help' for more information." on stderr; returns kCliExitUsage.
int cli_usage_error(const char* prog, const std::string& msg);
// "PROG: MSG" on stderr; returns kCliExitFailure.
int cli_failure(const char* prog, const std::string& msg);
// "PROG: warning: MSG" on stderr.
void cli_warning(const char* prog, const std::string& msg);

// The texts of the two commonest usage errors: "unknown option 'OPT'", "option 'OPT' needs a value".
std::string cli_unknown_option(const std::string& opt);
std::string cli_missing_value(const std::string& opt);

// "PROG VERSION" on out.
void cli_print_version(const char* prog, FILE* out = stdout);
const char* cli_version();
