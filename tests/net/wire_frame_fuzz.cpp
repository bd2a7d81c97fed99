// Any byte stream, cut anywhere, given to the frame decoder and the body
// decoders: no crash, no frame beyond the bounds, and the decoder never holds
// more than one frame's worth.
#include "net/wire.h"

#include <cstdlib>

using namespace platform::net::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 64;
    const auto stream = std::as_bytes(std::span(data + 1, size - 1));
    FrameDecoder decoder;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto part = stream.subspan(at, std::min(piece, stream.size() - at));
        const Check check = decoder.feed(part, [](const FrameHeader& h, std::span<const std::byte> body) {
            if (body.size() != h.body_size || body.size() > max_data_size) {
                std::abort();
            }
            ConnectRequest request;
            ConnectAccept accept;
            ConnectReject reject;
            Disconnect goodbye;
            switch (h.type) {
            case FrameType::connect_request:
                (void)decode(body, request);
                break;
            case FrameType::connect_accept:
                (void)decode(body, accept);
                break;
            case FrameType::connect_reject:
                (void)decode(body, reject);
                break;
            case FrameType::disconnect:
                (void)decode(body, goodbye);
                break;
            default:
                break;
            }
            return true;
        });
        if (decoder.buffered() > frame_header_size + max_data_size) {
            std::abort();
        }
        if (check != Check::ok) {
            break;
        }
    }
    return 0;
}
