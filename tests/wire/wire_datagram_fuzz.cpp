// Any bytes given to the datagram decoder: no crash, and whatever it accepts
// encodes back to the very same bytes.
#include "wire/wire.h"

#include <cstdlib>
#include <cstring>

using namespace platform::net::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto bytes = std::as_bytes(std::span(data, size));
    const DecodedDatagram d = decode_datagram(bytes);
    if (d.check != Check::ok) {
        return 0;
    }
    std::byte out[enum_query_size];
    const std::size_t written =
        d.type == DatagramType::enum_query ? encode(d.query, out) : encode(d.response, out);
    if (d.type == DatagramType::enum_response && (written != size || std::memcmp(out, data, size) != 0)) {
        std::abort();
    }
    // A query's padding is not read back, only its size and fields.
    if (d.type == DatagramType::enum_query && (written != size || std::memcmp(out, data, 24) != 0)) {
        std::abort();
    }
    return 0;
}
