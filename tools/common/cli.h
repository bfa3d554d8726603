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

// The tools' one integer parser: the whole text a decimal integer (a digit or '-' first, nothing
// after), within [lo, hi].
bool cli_parse_int(const char* s, long lo, long hi, long* out);
// A decimal number (strtod's syntax, the whole text) above `above` and at most `at_most`.
bool cli_parse_real(const char* s, double above, double at_most, double* out);
// Exactly n integers in [lo, hi] with sep between them ("X,Y,W,H", "WxH").
bool cli_parse_list(const char* s, char sep, int n, long lo, long hi, long* out);

// A window "X,Y,W,H" (W and H at least 1) and a step "SX,SY" (each at least 1), as grab and record
// take them with -w and -s; false, with the usage error's text in *err, for anything else.
bool cli_parse_window(const char* s, long out[4], std::string* err);
bool cli_parse_step(const char* s, long out[2], std::string* err);

// The option getopt_long complained about: "-x" for a short one (its optopt), else the word itself.
std::string cli_option_name(int optopt, const char* word);

// "PROG VERSION" on out.
void cli_print_version(const char* prog, FILE* out = stdout);
const char* cli_version();
