// Where secrets live: blocks the kernel leaves out of core files, wiped as
// they are given back.
#include "wire/guarded_memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::net {
namespace {

// The VmFlags of the mapping that holds `p`, from /proc/self/smaps.
std::string mapping_flags(const void* p)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(GuardedMemory, BlocksAreLeftOutOfCoreFilesAndComeBackWiped)
{
    struct Block {
        std::array<std::byte, 100> bytes{};
    };
    auto block = make_guarded<Block>();
    const auto* raw = reinterpret_cast<const volatile std::byte*>(block.get());
    EXPECT_TRUE(in_guarded_memory(block.get()));
    EXPECT_NE(mapping_flags(block.get()).find(" dd"), std::string::npos) << mapping_flags(block.get());
    block->bytes.fill(std::byte{0xa5});
    block.reset();
    // The slab stays mapped; past the free list's link at its start, the
    // block holds nothing of what was in it.
    for (std::size_t i = sizeof(void*); i < sizeof(Block); ++i) {
        ASSERT_EQ(static_cast<int>(raw[i]), 0) << "byte " << i;
    }
    int on_the_heap = 0;
    EXPECT_FALSE(in_guarded_memory(&on_the_heap));
}

}  // namespace
}  // namespace platform::net
