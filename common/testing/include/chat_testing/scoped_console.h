// Test hook: for its lifetime, the process-wide console reads `input` (then
// meets the end of input) and its output is captured instead of written.
// The input comes a line per read, as a console hands it over; a 0x1A byte
// thus drops the rest of its line. Captured texts are complete at the end of
// each print call, as on a terminal. Not meant to be nested.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace chat::testing {

struct ScopedConsoleState;

class ScopedConsole {
public:
    explicit ScopedConsole(std::string_view input);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

    // Everything printed so far.
    std::string Output() const;

private:
    std::unique_ptr<ScopedConsoleState> state_;
};

}  // namespace chat::testing
