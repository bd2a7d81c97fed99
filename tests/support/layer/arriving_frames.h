// A byte stream taken as a connection takes it: its bytes come `piece` at a
// time and wait where they arrived; each time, the frame at the front is
// looked at, and taken off once it is whole, until one is not.
#pragma once

#include "wire/wire.h"

#include <algorithm>
#include <cstddef>
#include <span>

namespace nettest {

// `look(front, waiting)` sees each front looked at, whole or not, with what
// waits from it on. Returns the first header check that failed (ok when
// none), and in `left` the bytes of a frame not whole at the end.
template <class Look>
platform::net::wire::Check TakeAsTheyArrive(std::span<const std::byte> stream, std::size_t piece, Look&& look,
                                            std::size_t* left = nullptr)
{
    namespace wire = platform::net::wire;
    std::size_t taken = 0;
    for (std::size_t arrived = 0; arrived < stream.size();) {
        arrived = std::min(arrived + piece, stream.size());
        for (;;) {
            const auto waiting = stream.subspan(taken, arrived - taken);
            const wire::FrontFrame front = wire::front_frame(waiting);
            if (front.check != wire::Check::ok) {
                return front.check;
            }
            look(front, waiting);
            if (!front.whole) {
                break;
            }
            taken += front.size;
        }
    }
    if (left != nullptr) {
        *left = stream.size() - taken;
    }
    return wire::Check::ok;
}

}  // namespace nettest
