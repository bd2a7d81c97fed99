// A session's connection events, forwarded to the session that owns the
// connection. The owner is held until the connection has closed, so a
// session outlives every connection of its own.
#pragma once

#include "net/stream_connection.h"

#include <memory>
#include <span>

namespace platform::dplay {

// `Self` derives from it; the owner is called with the `Self` the event is
// about: owner->connection_frame(self, header, body),
// owner->connection_quiet(self) and owner->connection_closed(self, cause).
template <class Owner, class Self>
struct ConnectionEventsTo : net::StreamConnection::Events {
    net::FrameResult on_frame(const net::wire::FrameHeader& header, std::span<const std::byte> body) override
    {
        return owner->connection_frame(static_cast<Self&>(*this), header, body);
    }
    void on_quiet() override
    {
        if (owner) {
            owner->connection_quiet(static_cast<Self&>(*this));
        }
    }
    void on_closed(net::CloseCause cause) override
    {
        if (auto o = std::move(owner)) {
            o->connection_closed(static_cast<Self&>(*this), cause);
        }
    }

    std::shared_ptr<Owner> owner;
};

}  // namespace platform::dplay
