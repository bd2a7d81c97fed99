#include "dplay/session/player_table.h"

#include "dplay/machines/liveness.h"
#include "net/io_engine.h"

#include <latch>

namespace platform::dplay {
namespace {

// One keepalive frame, shared by every connection that is sent one.
const net::wire::Frame& keepalive_frame()
{
    static const net::wire::Frame frame = net::wire::make_keepalive_frame();
    return frame;
}

}  // namespace

PlayerTable::PlayerTable(std::size_t shards, std::chrono::steady_clock::time_point now)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i) {
        shards_.push_back(std::make_unique<Shard>());
        shards_.back()->last_sent = now;
    }
}

void PlayerTable::add(DPNID id, std::shared_ptr<net::StreamConnection> connection, PlayerSlot& slot)
{
    slot.shard = static_cast<std::size_t>(id) % shards_.size();
    Shard& shard = *shards_[slot.shard];
    std::lock_guard lock(shard.mutex);
    slot.index = shard.entries.size();
    slot.placed = true;
    shard.entries.push_back({std::move(connection), &slot});
}

void PlayerTable::remove(PlayerSlot& slot)
{
    if (!slot.placed) {
        return;
    }
    Shard& shard = *shards_[slot.shard];
    std::lock_guard lock(shard.mutex);
    auto& entries = shard.entries;
    entries[slot.index] = std::move(entries.back());
    entries[slot.index].slot->index = slot.index;
    entries.pop_back();
    slot.placed = false;
}

void PlayerTable::broadcast(const net::wire::Frame& frame, std::chrono::steady_clock::time_point now)
{
    auto& engine = net::io_engine();
    const std::size_t count = shards_.size();
    // Shard i is written by loop i; a caller on a loop writes that loop's
    // shard itself, never waiting for work queued behind its own.
    const int here = net::this_thread_loop(engine);
    const std::size_t own = here >= 0 ? static_cast<std::size_t>(here) % count : 0;
    std::latch done(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        if (i != own) {
            net::post_to(engine, static_cast<unsigned>(i), [this, i, &frame, &done, now] {
                send_to_shard(*shards_[i], frame, now);
                done.count_down();
            });
        }
    }
    send_to_shard(*shards_[own], frame, now);
    done.count_down();
    done.wait();
}

void PlayerTable::send_to_shard(Shard& shard, const net::wire::Frame& frame, std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(shard.mutex);
    write_locked(shard, frame, now);
}

void PlayerTable::write_locked(Shard& shard, const net::wire::Frame& frame, std::chrono::steady_clock::time_point now)
{
    util::assert_held(shard.mutex);
    shard.last_sent = now;
    for (const Entry& e : shard.entries) {
        // A player whose backlog is full is ended by its connection and told
        // so; the others are not held up by it.
        e.connection->send(frame);
    }
}

void PlayerTable::sweep(std::chrono::steady_clock::time_point now, const SessionTiming& timing)
{
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        if (keepalive_due(now, shard->last_sent, timing)) {
            write_locked(*shard, keepalive_frame(), now);
        }
    }
}

}  // namespace platform::dplay
