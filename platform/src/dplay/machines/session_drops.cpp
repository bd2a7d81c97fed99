/*
 * Counts each drop under its reason in one process-wide table and passes the reason's name to the
 * trace.
 */
#include "dplay/machines/session_drops.h"

#include "dplay/machines/names.h"
#include "util/reason_counters.h"
#include "util/trace.h"

namespace platform::dplay {
namespace {

util::ReasonCounters<SessionDrop> counters;

}  // namespace

void count_drop(SessionDrop reason)
{
    counters.count(reason);
    util::trace::dropped("session", name(reason));
}

std::uint64_t drops(SessionDrop reason) { return counters.of(reason); }

}  // namespace platform::dplay
