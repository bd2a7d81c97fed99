// The receive path both sides share: a data frame's body is copied once and
// queued on the connection's lane as a RECEIVE; the connection stops
// reading while the lane holds more than the high-water mark.
#pragma once

#include "dplay/dispatch/handler_target.h"
#include "dplay/dispatch/lanes.h"
#include "dplay/machines/session_bounds.h"
#include "net/stream_connection.h"

#include <dplay8.h>

#include <cstring>
#include <memory>
#include <span>

namespace platform::dplay {

// `keep` holds whatever the handler call needs alive (the session);
// `context()` is read when the message is handed out, not when it arrives,
// so a message carries the player context its handler last set.
template <class Keep, class Context>
void queue_received(Lane& lane, Keep keep, const HandlerTarget& target, DPNID sender, Context context,
                    std::span<const std::byte> body, net::StreamConnection& connection)
{
    auto data = std::make_shared_for_overwrite<BYTE[]>(body.size());
    std::memcpy(data.get(), body.data(), body.size());
    const std::size_t backlog = lane.push(
        [keep = std::move(keep), &target, context = std::move(context), data, size = static_cast<DWORD>(body.size()),
         sender] {
            DPNMSG_RECEIVE msg{sizeof msg, sender, context(), data.get(), size, 0};
            target.call(DPN_MSGID_RECEIVE, &msg);
        },
        HandlerKind::received, body.size() + queued_message_overhead);
    if (backlog > inbound_high_water) {
        // The handler is behind: leave the rest in the kernel, so the peer
        // feels it instead of this process growing.
        connection.pause_reading();
    }
}

}  // namespace platform::dplay
