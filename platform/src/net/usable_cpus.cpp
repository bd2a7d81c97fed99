/*
 * Takes the CPU count from the affinity mask, or from the hardware when the mask gives none, and
 * lowers it to the tightest quota found on the way from the process's own cgroup up to the root. A
 * cpu.max file that is absent or sets no limit leaves the count as it was.
 */
#include "net/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>

namespace platform::net {
namespace {

std::optional<unsigned long long> number(std::string_view text)
{
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number that fits: "max", "12x" and an empty text all give
    // nullopt.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The process's cgroup v2 path ("0::/path" in /proc/self/cgroup), if any.
std::optional<std::string> own_cgroup()
{
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        if (line.starts_with("0::")) {
            return line.substr(3);
        }
    }
    return std::nullopt;
}

// The tightest quota of the process's cgroup and its ancestors: any of them
// may hold the limit.
std::optional<unsigned> cgroup_quota()
{
    const auto path = own_cgroup();
    if (!path) {
        return std::nullopt;
    }
    std::optional<unsigned> tightest;
    std::string at = *path;
    for (;;) {
        // The root becomes an empty string here, so that its path does not get a doubled slash.
        std::ifstream file("/sys/fs/cgroup" + (at == "/" ? std::string() : at) + "/cpu.max");
        std::string line;
        if (file && std::getline(file, line)) {
            if (const auto quota = cpu_quota(line)) {
                tightest = std::min(tightest.value_or(*quota), *quota);
            }
        }
        const auto slash = at.find_last_of('/');
        if (at == "/" || at.empty() || slash == std::string::npos) {
            break;
        }
        // "/a/b" becomes "/a" and then "/", whose own file is still read before the loop ends.
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cpu_quota(std::string_view cpu_max)
{
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
        cpu_max.remove_suffix(1);
    }
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) {
        return std::nullopt;
    }
    // Adding period - 1 rounds up: for 150000 over 100000, 249999 / 100000 gives 2.
    const unsigned long long cpus = (*quota + *period - 1) / *period;
    // The clamp turns a quota of 0 into 1 CPU and bounds the value before it is narrowed.
    return static_cast<unsigned>(std::clamp<unsigned long long>(cpus, 1, 1u << 16));
}

unsigned usable_cpus()
{
    unsigned cpus = 0;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
        cpus = static_cast<unsigned>(CPU_COUNT(&mask));
    }
    if (cpus == 0) {
        // A mask wider than cpu_set_t, or none to be had.
        cpus = std::thread::hardware_concurrency();
    }
    if (const auto quota = cgroup_quota()) {
        cpus = std::min(cpus, *quota);
    }
    // hardware_concurrency may itself return 0, hence the floor.
    return std::max(cpus, 1u);
}

}  // namespace platform::net
