// Bytes readable in test output: printable ASCII as it is, every other byte
// (and the backslash) as \xNN.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace chat_test {

inline std::string Escaped(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace chat_test
