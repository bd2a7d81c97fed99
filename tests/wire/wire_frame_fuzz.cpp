// Any byte stream, arriving in pieces of any size, looked at as a
// connection does: the whole frames at its front are taken off and given to
// the body decoders, the rest waits. No crash, no frame beyond its type's
// sizes as they travel, and no frame held back once its size is all there.
// A sealed type's body reaches its decoder as a connection hands it on once
// opened: less its tag.
#include "arriving_frames.h"
#include "wire/wire.h"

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
    nettest::TakeAsTheyArrive(stream, piece, [](const FrontFrame& front, std::span<const std::byte> waiting) {
        if (front.size > largest_frame || front.whole != (front.size <= waiting.size())) {
            std::abort();
        }
        if (!front.whole) {
            return;
        }
        const FrameHeader& h = front.header;
        const auto travelled = waiting.subspan(frame_header_size, h.body_size);
        if (!body_sizes(h.type).allows(h.body_size) || (sealed(h.type) && h.body_size < seal_tag_size)) {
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
    });
    return 0;
}
