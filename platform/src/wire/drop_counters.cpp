#include "wire/drop_counters.h"

#include "util/reason_counters.h"

namespace platform::net {
namespace {

util::ReasonCounters<Drop> counters;

}  // namespace

void count_drop(Drop reason) { counters.count(reason); }

std::uint64_t drops(Drop reason) { return counters.of(reason); }

}  // namespace platform::net
