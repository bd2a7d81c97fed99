/*
 * Keeps the players' connections in shards, each with its own mutex, so that work in different
 * shards does not wait on one lock. A player's slot records its shard and its index there, which
 * lets remove find the entry without a search. Broadcast serves the shards in parallel on the
 * network pool, while sweep walks them one after another to end silent connections and keep quiet
 * ones alive.
 */
#include "dplay/player_table.h"

#include "dplay/liveness.h"
#include "dplay/object_support.h"
#include "net/drop_counters.h"
#include "net/io_engine.h"

#include <latch>

namespace platform::dplay {

PlayerTable::PlayerTable(std::size_t shards)
{
    // At least one shard is made even for 0, since add divides by the count and broadcast uses
    // shard 0.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, shards); ++i) {
        shards_.push_back(std::make_unique<Shard>());
    }
}

void PlayerTable::add(DPNID id, std::shared_ptr<net::StreamConnection> connection, PlayerSlot& slot)
{
    slot.shard = static_cast<std::size_t>(id) % shards_.size();
    Shard& shard = *shards_[slot.shard];
    std::lock_guard lock(shard.mutex);
    slot.index = shard.entries.size();
    slot.placed = true;
    // The entry keeps the slot's address, so the slot must stay in place until remove is called.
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
    // The last entry fills the gap: with A, B, C, removing A moves C to index 0, rewrites C's slot
    // to 0 and drops the tail. Order is not kept.
    entries[slot.index] = std::move(entries.back());
    entries[slot.index].slot->index = slot.index;
    entries.pop_back();
    slot.placed = false;
}

void PlayerTable::broadcast(const net::wire::Frame& frame)
{
    const std::size_t count = shards_.size();
    std::latch done(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 1; i < count; ++i) {
        net::post(net::io_engine(), [this, i, &frame, &done] {
            send_to_shard(*shards_[i], frame);
            done.count_down();
        });
    }
    send_to_shard(*shards_[0], frame);
    done.count_down();
    // The posted tasks hold references to `frame` and `done`, so this call must not return before
    // they have all counted down.
    done.wait();
}

void PlayerTable::send_to_shard(Shard& shard, const net::wire::Frame& frame)
{
    std::lock_guard lock(shard.mutex);
    for (const Entry& e : shard.entries) {
        // A player whose backlog is full is ended by its connection and told
        // so; the others are not held up by it.
        e.connection->send(frame);
    }
}

void PlayerTable::sweep(std::chrono::steady_clock::time_point now, const SessionTiming& timing)
{
    const net::wire::Frame& keepalive = keepalive_frame();
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard->mutex);
        for (const Entry& e : shard->entries) {
            net::StreamConnection& c = *e.connection;
            // Whatever the verdict, the entry stays in the table; only remove takes it out.
            switch (check_liveness(now, c.last_received(), c.last_sent(), c.reading_paused(), timing)) {
            case Liveness::silent:
                net::count_drop(net::Drop::silent);
                c.abort(net::CloseCause::timed_out);
                break;
            case Liveness::send_keepalive:
                c.send(keepalive);
                break;
            case Liveness::fine:
                break;
            }
        }
    }
}

}  // namespace platform::dplay
