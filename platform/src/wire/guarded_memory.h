// Memory for secrets: locked in RAM where the limit on locked memory allows,
// always left out of core files (MADV_DONTDUMP), fenced by inaccessible
// pages, and wiped as each block is given back. Blocks are carved from slabs
// of a few sizes, so a connection's keys cost neither a system call nor
// pages of their own; slabs are kept for the process's life.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace platform::net {

// The largest block there is.
inline constexpr std::size_t guarded_block_max = 1024;

// A block of at least `size` bytes (at most guarded_block_max), aligned to
// 64 and zeroed; throws std::bad_alloc when no slab can be had.
void* guarded_allocate(std::size_t size);
// Wipes the block and gives it back; `size` as it was asked for.
void guarded_release(void* block, std::size_t size) noexcept;
// For tests: whether `p` lies in a block of this memory, and how many
// blocks are handed out.
bool in_guarded_memory(const void* p);
std::size_t guarded_blocks_in_use();

struct GuardedDelete {
    template <class T>
    void operator()(T* p) const noexcept
    {
        std::destroy_at(p);
        guarded_release(p, sizeof(T));
    }
};

template <class T>
using Guarded = std::unique_ptr<T, GuardedDelete>;

template <class T, class... Args>
Guarded<T> make_guarded(Args&&... args)
{
    static_assert(sizeof(T) <= guarded_block_max && alignof(T) <= 64);
    void* block = guarded_allocate(sizeof(T));
    try {
        return Guarded<T>(std::construct_at(static_cast<T*>(block), std::forward<Args>(args)...));
    } catch (...) {
        guarded_release(block, sizeof(T));
        throw;
    }
}

// Shared, for what more than one holder keeps: only the count lives outside.
template <class T, class... Args>
std::shared_ptr<T> make_shared_guarded(Args&&... args)
{
    return std::shared_ptr<T>(make_guarded<T>(std::forward<Args>(args)...));
}

}  // namespace platform::net
