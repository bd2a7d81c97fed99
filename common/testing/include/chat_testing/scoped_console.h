// Test hook: for its lifetime, the process-wide console reads `input` (then
// meets the end of input) and its output is captured instead of written.
#pragma once

#include <string>
#include <string_view>

namespace chat::testing {

class ScopedConsole {
public:
    explicit ScopedConsole(std::string_view input);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

    // Everything printed so far.
    std::string Output() const;
};

}  // namespace chat::testing
