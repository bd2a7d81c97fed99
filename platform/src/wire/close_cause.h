// Why a stream connection ended: what its owner is told, and what the
// session machines decide on, without the transport's interface.
#pragma once

namespace platform::net {

enum class CloseCause {
    local,         // this side closed it
    peer_closed,   // the peer closed its side
    peer_reset,    // reset or broken: the peer died or the path failed
    bad_frame,     // the peer sent something that is not a valid frame
    backlog_full,  // the peer stopped reading
    timed_out,     // silent too long (decided by the owner)
};

}  // namespace platform::net
