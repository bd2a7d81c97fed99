/*
 * Lifts the soft descriptor limit to the hard one and counts the entries of /proc/self/fd; if the
 * raise fails, the limit still in force is reported.
 */
#include "net/descriptors.h"

#include <filesystem>
#include <system_error>

#include <sys/resource.h>

namespace platform::net {

DescriptorBudget raise_descriptor_limit()
{
    DescriptorBudget budget;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            }
        }
        // No limit is reported as 1048576, a finite number to size tables from.
        budget.limit = limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                                       : static_cast<std::size_t>(limit.rlim_cur);
    }
    std::error_code ec;
    // The count includes the descriptor this iterator holds.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++budget.in_use;
    }
    return budget;
}

}  // namespace platform::net
