// How many CPUs this process may really use: the machine may have more than
// its affinity mask (taskset, a container's cpuset) or its cgroup's CPU
// quota lets it run on at once.
#pragma once

#include <optional>
#include <string_view>

namespace platform::net {

// The CPUs of the affinity mask, less where a cgroup quota allows fewer
// (rounded up); at least 1.
unsigned usable_cpus();

// What one cgroup v2 `cpu.max` file allows ("max 100000": no limit;
// "150000 100000": one and a half CPUs), rounded up; nullopt for no limit
// or text that is not such a line.
std::optional<unsigned> cpu_quota(std::string_view cpu_max);

}  // namespace platform::net
