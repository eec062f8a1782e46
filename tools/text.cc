#include "text.h"

#include <cstdio>

namespace avhost {
namespace {

constexpr std::size_t kLongest = 100; // printed characters before cutting
constexpr std::size_t kHead = 60, kTail = 36;

} // namespace

std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else out += char(c);
    }
    return out;
}

std::string shown(const std::string& s) {
    if (s.size() <= kLongest) return escaped(s);
    // Cut on the raw bytes, so an escape is never split; UTF-8 may be split,
    // which a terminal shows as one odd character.
    return escaped(s.substr(0, kHead)) + "..." + escaped(s.substr(s.size() - kTail));
}

} // namespace avhost
