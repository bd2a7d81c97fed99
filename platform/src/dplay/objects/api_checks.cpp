/*
 * Validates arguments before any work is done and reports the first failure as an HRESULT. The
 * order decides which error a caller sees: unknown flags win over a bad timeout, and that over bad
 * buffers.
 */
#include "dplay/objects/api_checks.h"

#include <cstddef>
#include <span>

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
    // The count is checked before the loop, which relies on it to stay within `pieces`.
    if (handle != nullptr || count == 0 || count > max_buffers) {
        return DPNERR_INVALIDPARAM;
    }
    if (buffers == nullptr) {
        return DPNERR_INVALIDPOINTER;
    }
    std::span<const std::byte> pieces[max_buffers];
    std::size_t total = 0;
    for (DWORD i = 0; i < count; ++i) {
        // A null pointer is accepted for an empty buffer, but the buffers together must hold at
        // least one byte.
        if (buffers[i].pBufferData == nullptr && buffers[i].dwBufferSize != 0) {
            return DPNERR_INVALIDPOINTER;
        }
        pieces[i] = std::as_bytes(std::span(buffers[i].pBufferData, buffers[i].dwBufferSize));
        total += buffers[i].dwBufferSize;
    }
    if (total == 0) {
        return DPNERR_INVALIDPARAM;
    }
    if (total > net::wire::max_data_size) {
        return DPNERR_SENDTOOLARGE;
    }
    // Buffers of 3 and 5 bytes become one frame with 8 bytes of data; `frame` is left untouched on
    // every error return.
    frame = net::wire::make_data_frame(std::span(pieces, count));
    return S_OK;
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

}  // namespace platform::dplay
