// The process's descriptors: how many it may hold and how many it holds.
// A host's tables of connections are sized from these, so that a flood of
// connections can never take the last descriptor the host needs.
#pragma once

#include <cstddef>

namespace platform::net {

struct DescriptorBudget {
    std::size_t limit = 0;   // the soft limit
    std::size_t in_use = 0;  // open now
};

// Raises the soft limit to the hard one (each client is a descriptor), then
// reports both figures.
DescriptorBudget raise_descriptor_limit();

}  // namespace platform::net
