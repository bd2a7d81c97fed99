// Any byte stream, cut anywhere, given to the frame decoder and the body
// decoders: no crash, no frame beyond its type's sizes as they travel, and
// the decoder never holds more than the largest frame's worth. A sealed
// type's body reaches its decoder as a connection hands it on once opened:
// less its tag.
#include "net/wire.h"

#include <cstdlib>

using namespace platform::net::wire;

namespace {

// Header and body of the largest frame that travels.
const std::size_t largest_frame = frame_header_size + body_sizes(FrameType::data).max;

}  // namespace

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
        const Check check = decoder.feed(part, [](const FrameHeader& h, std::span<const std::byte> travelled) {
            if (travelled.size() != h.body_size || !body_sizes(h.type).allows(h.body_size) ||
                (sealed(h.type) && h.body_size < seal_tag_size)) {
                std::abort();
            }
            const auto body = sealed(h.type) ? travelled.first(travelled.size() - seal_tag_size) : travelled;
            ConnectRequest request;
            ConnectReply reply;
            ConnectAccept accept;
            ConnectReject reject;
            Disconnect goodbye;
            switch (h.type) {
            case FrameType::connect_request:
                (void)decode(body, request);
                break;
            case FrameType::connect_reply:
                (void)decode(body, reply);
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
        if (decoder.buffered() > largest_frame) {
            std::abort();
        }
        if (check != Check::ok) {
            break;
        }
    }
    return 0;
}
