/*
 * Holds the checks and small builders that the DirectPlay objects share: a send's buffers become
 * one wire frame, Initialize's arguments are checked, and ids are drawn at random. The keepalive
 * frame is the only state kept, built once and handed out by reference. random_guid takes its bits
 * from two calls to random_u64, which tries the kernel's generator first.
 */
#include "dplay/objects/object_support.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform::dplay {

HRESULT make_send_frame(const DPN_BUFFER_DESC* buffers, DWORD count, DWORD timeout, DPNHANDLE* handle, DWORD flags,
                        net::wire::Frame& frame)
{
    constexpr DWORD known_flags = DPNSEND_SYNC | DPNSEND_GUARANTEED | DPNSEND_NOLOOPBACK;
    constexpr DWORD max_buffers = 16;
    if ((flags & ~known_flags) != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    // Only synchronous sends are offered: every message is reliable and in
    // order, so a send is complete once it is handed to the connection.
    if ((flags & DPNSEND_SYNC) == 0 || timeout != 0) {
        return DPNERR_UNSUPPORTED;
    }
    if (handle != nullptr || count == 0 || count > max_buffers) {
        return DPNERR_INVALIDPARAM;
    }
    if (buffers == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    std::span<const std::byte> pieces[max_buffers];
    std::size_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        // An empty buffer may have a null pointer; only a null with a size is an error.
        if (buffers[i].pBufferData == nullptr && buffers[i].dwBufferSize != 0) {
            return DPNERR_INVALIDPOINTER;
        }
        pieces[i] = std::as_bytes(std::span(buffers[i].pBufferData, buffers[i].dwBufferSize));
        // At most 16 sizes of under 4 GiB each are summed, so a 64-bit total stays under 64 GiB
        // and cannot wrap before the limit is checked.
        total += buffers[i].dwBufferSize;
    }
    if (total == 0) {
        return DPNERR_INVALIDPARAM;
    }
    if (total > net::wire::max_data_size) {
        return DPNERR_SENDTOOLARGE;
    }
    frame = net::wire::make_data_frame(std::span(pieces, count));
    return S_OK;
}

const net::wire::Frame& keepalive_frame()
{
    // A function-local static is built on first use, and C++ makes that first call thread-safe.
    static const net::wire::Frame frame = net::wire::make_keepalive_frame();
    return frame;
}

HRESULT check_initialize(PFNDPNMESSAGEHANDLER handler, DWORD flags)
{
    if (handler == nullptr) {
        return DPNERR_INVALIDPARAM;
    }
    if (flags != 0) {
        return DPNERR_INVALIDFLAGS;
    }
    return S_OK;
}

std::uint64_t random_u64()
{
    // From the kernel's generator: nonces must not be guessable from the
    // ones a peer has seen.
    std::uint64_t value = 0;
    auto* at = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop goes
    // on from `got`.
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(at + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            std::random_device fallback;
            return (static_cast<std::uint64_t>(fallback()) << 32) ^ fallback();
        }
    }
    return value;
}

GUID random_guid()
{
    const std::uint64_t a = random_u64();
    const std::uint64_t b = random_u64();
    GUID g{};
    g.Data1 = static_cast<std::uint32_t>(a);
    g.Data2 = static_cast<std::uint16_t>(a >> 32);
    // The top four bits become the version, 4: 0xABCD turns into 0x4BCD.
    g.Data3 = static_cast<std::uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    // The top two bits become the variant, binary 10: 0xFF turns into 0xBF and 0x12 into 0x92.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace platform::dplay
