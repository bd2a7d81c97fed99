// Fixed-width little-endian fields, read and written one at a time. Nothing
// on the wire is ever a structure cast onto a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace platform::net {

// Writes fields one after another into a borrowed span and stays within its end; ByteReader below
// takes them back in the same order. Neither stops at a failure: the writer goes on counting the
// bytes it was asked for, and the reader stays failed, so a caller can run through a whole message
// and check ok() once at the end.
class ByteWriter {
public:
    explicit ByteWriter(std::span<std::byte> out) : out_(out) {}

    void u8(std::uint8_t v) { put(&v, 1, 1); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void bytes(std::span<const std::byte> b) { put(b.data(), b.size(), b.size()); }
    void zeros(std::size_t n)
    {
        if (fits(n)) {
            std::memset(out_.data() + used_, 0, n);
        }
        used_ += n;
    }

    // False when something did not fit; what was written is then incomplete.
    bool ok() const { return used_ <= out_.size(); }
    // After an overrun this is the full size asked for: three u32 into 8 bytes give 12, with ok()
    // false.
    std::size_t size() const { return used_; }

private:
    // The first test guards the unsigned subtraction, which would wrap to a huge room once used_
    // has passed the end.
    bool fits(std::size_t n) const { return used_ <= out_.size() && out_.size() - used_ >= n; }
    void le(std::uint64_t v, std::size_t n)
    {
        std::byte b[8];
        for (std::size_t i = 0; i < n; ++i) {
            // Lowest byte first: 0x1234 with n = 2 is stored as 34 12.
            b[i] = static_cast<std::byte>(v >> (8 * i));
        }
        put(b, n, n);
    }
    void put(const void* p, std::size_t n, std::size_t advance)
    {
        if (fits(n)) {
            std::memcpy(out_.data() + used_, p, n);
        }
        used_ += advance;
    }

    std::span<std::byte> out_;
    std::size_t used_ = 0;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> in) : in_(in) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    // The result is a view into the input, not a copy, so it lasts only as long as that buffer. An
    // empty one may mean n was 0 or the read failed; ok() tells which.
    std::span<const std::byte> bytes(std::size_t n)
    {
        if (!fits(n)) {
            failed_ = true;
            return {};
        }
        auto s = in_.subspan(used_, n);
        used_ += n;
        return s;
    }

    // False once any read ran past the end; every later read yields zero.
    bool ok() const { return !failed_; }
    std::size_t remaining() const { return failed_ ? 0 : in_.size() - used_; }

private:
    // used_ grows only after this check passes, so the subtraction cannot wrap.
    bool fits(std::size_t n) const { return !failed_ && in_.size() - used_ >= n; }
    std::uint64_t le(std::size_t n)
    {
        if (!fits(n)) {
            failed_ = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(in_[used_ + i]) << (8 * i);
        }
        used_ += n;
        return v;
    }

    std::span<const std::byte> in_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace platform::net
