// The wire's vocabulary by name, as traces and tests show it: each name is
// the enumerator's own spelling.
#pragma once

#include "wire/close_cause.h"
#include "wire/drop_counters.h"
#include "wire/wire.h"

namespace platform::net {

const char* name(wire::FrameType type);
const char* name(CloseCause cause);
const char* name(Drop reason);

}  // namespace platform::net
