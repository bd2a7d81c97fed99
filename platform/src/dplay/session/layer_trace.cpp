/*
 * Turns state changes, drops and session outcomes into single lines on standard error. The first
 * call that finds tracing asked for registers the two writers with util::trace, which then calls
 * them. Outcomes come straight from the session and check for a watcher themselves. Lines are
 * built in fixed stack buffers, so long text is cut.
 */
#include "dplay/session/layer_trace.h"

#include "util/trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::dplay {
namespace {

// One write per line, so lines from many threads do not interleave.
void write_line(const char* line, int length)
{
    // A failed snprintf gives a negative length, which must not reach the cast to an unsigned
    // size.
    if (length <= 0) {
        return;
    }
    const auto size = std::min(static_cast<std::size_t>(length), std::strlen(line));
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, size);
}

void write_change(const util::trace::Change& c)
{
    char line[320];
    int n = std::snprintf(line, sizeof line - 1, "dplay8 trace: %s %p %s --%s%s%s%s--> %s", c.machine, c.which, c.from,
                          c.event.kind, c.event.detail ? "(" : "", c.event.detail ? c.event.detail : "",
                          c.event.detail ? ")" : "", c.to);
    // snprintf returns the length the whole text would have had, so it is capped at 318 of the 320
    // bytes, leaving room for the newline and the terminator.
    n = std::min(n, static_cast<int>(sizeof line - 2));
    if (c.result != 0 && n > 0) {
        n += std::snprintf(line + n, sizeof line - 1 - static_cast<std::size_t>(n), " 0x%08x",
                           static_cast<unsigned>(c.result));
        n = std::min(n, static_cast<int>(sizeof line - 2));
    }
    line[n] = '\n';
    line[n + 1] = 0;
    write_line(line, n + 1);
}

void write_drop(const char* layer, const char* reason)
{
    char line[160];
    const int n = std::snprintf(line, sizeof line, "dplay8 trace: %s dropped: %s\n", layer, reason);
    write_line(line, std::min(n, static_cast<int>(sizeof line - 1)));
}

}  // namespace

void trace_if_asked()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* asked = std::getenv("DPLAY8_TRACE");
        // Unset, empty and exactly "0" leave tracing off; "00" turns it on.
        if (asked != nullptr && asked[0] != 0 && std::strcmp(asked, "0") != 0) {
            util::trace::watch(write_change, write_drop);
        }
    });
}

void trace_outcome(const char* who, const char* what, std::int32_t result)
{
    // Checked first, so an untraced outcome costs no formatting.
    if (!util::trace::watched()) {
        return;
    }
    char line[200];
    const int n = result != 0 ? std::snprintf(line, sizeof line, "dplay8 trace: %s: %s 0x%08x\n", who, what,
                                              static_cast<unsigned>(result))
                              : std::snprintf(line, sizeof line, "dplay8 trace: %s: %s\n", who, what);
    write_line(line, std::min(n, static_cast<int>(sizeof line - 1)));
}

}  // namespace platform::dplay
