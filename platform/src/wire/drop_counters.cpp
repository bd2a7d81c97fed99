/*
 * Counts each drop under its reason first, then passes the reason's name to the trace, whether
 * watched or not.
 */
#include "wire/drop_counters.h"

#include "util/reason_counters.h"
#include "util/trace.h"
#include "wire/names.h"

namespace platform::net {
namespace {

util::ReasonCounters<Drop> counters;

}  // namespace

void count_drop(Drop reason)
{
    counters.count(reason);
    util::trace::dropped("transport", name(reason));
}

std::uint64_t drops(Drop reason) { return counters.of(reason); }

}  // namespace platform::net
