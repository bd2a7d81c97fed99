// What the layer's machines tell whoever watches them: each change of state
// with the event that made it, and each drop with its reason. Nothing is
// formatted or written unless a watcher is installed; the layer installs one
// that writes to standard error when its trace is asked for
// (dplay/session/layer_trace.h).
#pragma once

#include <cstdint>

namespace platform::util::trace {

// An event as a trace line names it: its kind, and what it carried that
// explains the change (a frame's type, a close's cause), if anything.
struct EventName {
    const char* kind = "";
    const char* detail = nullptr;
};

struct Change {
    const char* machine = "";     // which kind of machine: "join", "admission", "connection"
    const void* which = nullptr;  // which one of them, to tell the lines apart
    const char* from = "";
    EventName event;
    const char* to = "";
    std::int32_t result = 0;      // a refusal's or a failure's HRESULT, when the change has one
};

using ChangeWatcher = void (*)(const Change&);
using DropWatcher = void (*)(const char* layer, const char* reason);

// Replaces the watchers (null for none). Safe from any thread; a line under
// way may still reach the watchers it started with.
void watch(ChangeWatcher changes, DropWatcher drops);
bool watched();
void changed(const Change& change);
void dropped(const char* layer, const char* reason);

}  // namespace platform::util::trace
