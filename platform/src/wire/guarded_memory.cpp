#include "wire/guarded_memory.h"

#include "util/immortal.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace platform::net {
namespace {

// Small, so that a host with few connections holds little: each size used
// costs at least one slab, all of it locked.
constexpr std::size_t slab_size = 16 * 1024;
constexpr std::array<std::size_t, 5> class_sizes = {64, 128, 256, 512, guarded_block_max};

struct FreeBlock {
    FreeBlock* next;
};

struct SizeClass {
    std::mutex mutex;
    FreeBlock* free = nullptr;
};

struct Pool {
    std::array<SizeClass, class_sizes.size()> classes;
    std::atomic<std::size_t> in_use{0};
    std::mutex slabs_mutex;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> slabs;
};

// Never destroyed: blocks may still be given back as the process exits.
Pool& pool()
{
    static util::Immortal<Pool> instance;
    return instance.get();
}

std::size_t class_of(std::size_t size)
{
    for (std::size_t i = 0; i < class_sizes.size(); ++i) {
        if (size <= class_sizes[i]) {
            return i;
        }
    }
    throw std::bad_alloc();
}

// A slab between two inaccessible pages, so that running off a block's
// neighbours faults instead of reading what lies beyond.
std::byte* map_slab()
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, slab_size + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* slab = static_cast<std::byte*>(mapped) + page;
    if (::mprotect(slab, slab_size, PROT_READ | PROT_WRITE) != 0 || ::madvise(slab, slab_size, MADV_DONTDUMP) != 0) {
        ::munmap(mapped, slab_size + 2 * page);
        throw std::bad_alloc();
    }
    // Best effort: past the limit on locked memory the pages may be swapped,
    // but they are still left out of core files.
    ::mlock(slab, slab_size);
    return slab;
}

}  // namespace

void* guarded_allocate(std::size_t size)
{
    const std::size_t which = class_of(size);
    Pool& p = pool();
    SizeClass& c = p.classes[which];
    p.in_use.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(c.mutex);
        if (FreeBlock* block = c.free) {
            c.free = block->next;
            block->next = nullptr;
            return block;
        }
    }
    std::byte* slab = nullptr;
    try {
        slab = map_slab();
    } catch (...) {
        p.in_use.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    {
        std::lock_guard lock(p.slabs_mutex);
        p.slabs.emplace_back(reinterpret_cast<std::uintptr_t>(slab), reinterpret_cast<std::uintptr_t>(slab + slab_size));
    }
    const std::size_t block_size = class_sizes[which];
    std::lock_guard lock(c.mutex);
    // The first block is the caller's; the rest join the free list.
    for (std::size_t at = slab_size - block_size; at >= block_size; at -= block_size) {
        auto* block = reinterpret_cast<FreeBlock*>(slab + at);
        block->next = c.free;
        c.free = block;
    }
    return slab;
}

void guarded_release(void* block, std::size_t size) noexcept
{
    if (block == nullptr) {
        return;
    }
    const std::size_t which = class_of(size);
    sodium_memzero(block, class_sizes[which]);
    Pool& p = pool();
    p.in_use.fetch_sub(1, std::memory_order_relaxed);
    SizeClass& c = p.classes[which];
    std::lock_guard lock(c.mutex);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = c.free;
    c.free = freed;
}

std::size_t guarded_blocks_in_use() { return pool().in_use.load(std::memory_order_relaxed); }

bool in_guarded_memory(const void* p)
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    Pool& pl = pool();
    std::lock_guard lock(pl.slabs_mutex);
    for (const auto& [from, to] : pl.slabs) {
        if (from <= at && at < to) {
            return true;
        }
    }
    return false;
}

}  // namespace platform::net
