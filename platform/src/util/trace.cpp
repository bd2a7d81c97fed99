/*
 * Holds the two watchers as atomic function pointers, which each report reads without a lock.
 */
#include "util/trace.h"

#include <atomic>

namespace platform::util::trace {
namespace {

std::atomic<ChangeWatcher> change_watcher{nullptr};
std::atomic<DropWatcher> drop_watcher{nullptr};

}  // namespace

void watch(ChangeWatcher changes, DropWatcher drops)
{
    change_watcher.store(changes, std::memory_order_release);
    drop_watcher.store(drops, std::memory_order_release);
}

// Looks at the change watcher alone, so a drop watcher installed by itself leaves this false.
bool watched() { return change_watcher.load(std::memory_order_relaxed) != nullptr; }

void changed(const Change& change)
{
    // One load serves both test and call, so a concurrent watch cannot null the pointer between
    // them.
    if (const ChangeWatcher w = change_watcher.load(std::memory_order_acquire)) {
        w(change);
    }
}

void dropped(const char* layer, const char* reason)
{
    if (const DropWatcher w = drop_watcher.load(std::memory_order_acquire)) {
        w(layer, reason);
    }
}

}  // namespace platform::util::trace
