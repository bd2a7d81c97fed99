// The layer's trace, for a user who cannot find or join a host and wants to
// see why: with DPLAY8_TRACE set (to anything but "0") in the environment,
// every change of a session machine's or connection's state, with the event
// that made it and any reason, and every drop with its reason, is written
// to standard error, one line each. Read once, when the first session is
// made; the programs themselves never look at it.
#pragma once

#include <cstdint>

namespace platform::dplay {

void trace_if_asked();

// A session's own outcome that no machine's change shows (a name that
// resolves to nothing, a host that never answered), when the trace is on;
// `result` is what the call returns, or 0 where it succeeds all the same.
void trace_outcome(const char* who, const char* what, std::int32_t result);

}  // namespace platform::dplay
