#include "dplay/machines/session_drops.h"

#include "util/reason_counters.h"

namespace platform::dplay {
namespace {

util::ReasonCounters<Drop> counters;

}  // namespace

void count_drop(Drop reason) { counters.count(reason); }

std::uint64_t drops(Drop reason) { return counters.of(reason); }

}  // namespace platform::dplay
