// Names for parameterised test cases, so that ctest lists each case by what it tries instead of by
// its index. GoogleTest takes letters, digits and underscores only.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// Letters and digits stay, '-' and '+' are spelled out, every other run of characters becomes one
// underscore (none at the end); an empty text is "Empty".
inline std::string case_name(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c))
            out += ch;
        else if (ch == '-')
            out += "Minus";
        else if (ch == '+')
            out += "Plus";
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    while (out.size() > 1 && out.back() == '_') out.pop_back();
    return text.empty() ? "Empty" : out;
}

inline std::string case_name(long long n) { return n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n); }

}  // namespace testsupport
