// Reads a fuzzer's bytes as a sequence of small choices; past the end every
// choice is zero, so any input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace platform::testing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    bool more() const { return at_ < data_.size(); }
    std::uint8_t byte() { return more() ? data_[at_++] : 0; }
    // One of `n` choices.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : byte() % n; }
    bool flip() { return (byte() & 1) != 0; }
    std::vector<std::byte> bytes(std::size_t n)
    {
        std::vector<std::byte> out(n);
        for (auto& b : out) {
            b = static_cast<std::byte>(byte());
        }
        return out;
    }

    // One of `likely`, or bytes of any length below `max_random`: real
    // bodies reach deep states, any bytes try every check.
    std::vector<std::byte> body(std::initializer_list<const std::vector<std::byte>*> likely,
                                std::size_t max_random = 40)
    {
        const std::size_t choice = pick(likely.size() + 1);
        if (choice < likely.size()) {
            return *likely.begin()[choice];
        }
        return bytes(pick(max_random));
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

}  // namespace platform::testing
