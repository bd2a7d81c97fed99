/*
 * Threads a doubly linked list through the holders, oldest to newest, beside a running byte total,
 * all under one mutex. hold appends at the new end and evicts from the old one, release takes a
 * holder out wherever it stands, and both rely on unlink, which expects the mutex to be held.
 */
#include "net/unfinished_frames.h"

#include "wire/drop_counters.h"
#include "net/stream_connection.h"
#include "util/immortal.h"

#include <vector>

namespace platform::net {

void UnfinishedFrames::hold(Holder& holder, std::size_t bytes)
{
    std::vector<std::function<void()>> ends;
    {
        std::lock_guard lock(mutex_);
        // A nonzero bytes_ marks a holder as linked; linking it twice would break the list.
        if (holder.bytes_ != 0 || bytes == 0) {
            return;
        }
        holder.bytes_ = bytes;
        holder.older_ = newest_;
        holder.newer_ = nullptr;
        (newest_ != nullptr ? newest_->newer_ : oldest_) = &holder;
        newest_ = &holder;
        held_ += bytes;
        // With a budget of 100, 60 and 30 held and 50 arriving, the 60 goes and 80 remain. The
        // newcomer itself stays, even when it alone exceeds the budget.
        while (held_ > budget_ && oldest_ != &holder) {
            Holder& out = *oldest_;
            unlink(out);
            count_drop(Drop::frame_unfinished);
            ends.push_back(out.pushed_out());
        }
    }
    // Outside the lock: an end may release the last hold on a connection,
    // whose frame then leaves the budget.
    for (auto& end : ends) {
        if (end) {
            end();
        }
    }
}

void UnfinishedFrames::release(Holder& holder)
{
    std::lock_guard lock(mutex_);
    if (holder.bytes_ != 0) {
        unlink(holder);
    }
}

std::size_t UnfinishedFrames::held() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

void UnfinishedFrames::unlink(Holder& holder)
{
    (holder.older_ != nullptr ? holder.older_->newer_ : oldest_) = holder.newer_;
    (holder.newer_ != nullptr ? holder.newer_->older_ : newest_) = holder.older_;
    held_ -= holder.bytes_;
    holder.bytes_ = 0;
    holder.older_ = holder.newer_ = nullptr;
}

UnfinishedFrames& UnfinishedFrames::process()
{
    // Connections may end during the process's own exit.
    static util::Immortal<UnfinishedFrames> frames(StreamConnection::unfinished_frames_budget);
    return frames.get();
}

}  // namespace platform::net
