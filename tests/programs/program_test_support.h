// Helpers shared by the program tests: expected console bytes built from the
// programs' own text constants, and test GUIDs.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace chat::testing {

// What the program prints for `format` with its arguments.
inline std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printed(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return std::string(text, length < 0 ? 0 : static_cast<std::size_t>(length));
}

// `format` with its one "%S" replaced by the bytes of `word`.
inline std::string WithWord(std::string_view format, std::string_view word)
{
    std::string text(format);
    text.replace(text.find("%S"), 2, word);
    return text;
}

// A word as the 16-bit units a TextPayload holds, zero unit included.
inline std::string PayloadOf(std::string_view word)
{
    std::string bytes;
    for (const char c : word) {
        bytes += c;
        bytes += '\0';
    }
    bytes.append(2, '\0');
    return bytes;
}

inline std::u16string UnitsOf(std::string_view bytes)
{
    std::u16string units;
    for (const char c : bytes) {
        units.push_back(static_cast<unsigned char>(c));
    }
    return units;
}

// Names a parameterised case after its `name` field.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& tested)
{
    return tested.param.name;
}

inline GUID InstanceGuid(std::uint8_t n)
{
    return {0x11111111u * n, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, n}};
}

}  // namespace chat::testing
