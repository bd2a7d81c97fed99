#include "dplay/machines/session_drops.h"

#include "util/reason_counters.h"

namespace platform::dplay {
namespace {

util::ReasonCounters<SessionDrop> counters;

}  // namespace

void count_drop(SessionDrop reason) { counters.count(reason); }

std::uint64_t drops(SessionDrop reason) { return counters.of(reason); }

}  // namespace platform::dplay
