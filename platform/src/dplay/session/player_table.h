// The players a broadcast reaches, spread over shards, one per network
// thread, so that several threads write a broadcast out at once. Each shard
// is a dense array of connections; a player's place in it is kept in a
// PlayerSlot the caller owns, so removal is a swap with the last.
#pragma once

#include "dplay/machines/session_timing.h"
#include "net/stream_connection.h"
#include "wire/wire.h"
#include "util/thread_checks.h"

#include <dplay8.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::dplay {

struct PlayerSlot {
    std::size_t shard = 0;
    std::size_t index = 0;
    bool placed = false;
};

class PlayerTable {
public:
    PlayerTable(std::size_t shards, std::chrono::steady_clock::time_point now);

    void add(DPNID id, std::shared_ptr<net::StreamConnection> connection, PlayerSlot& slot);
    void remove(PlayerSlot& slot);

    // Returns once every player has the frame (or has been ended for a full
    // backlog); the calling thread writes one shard, the pool the others.
    void broadcast(const net::wire::Frame& frame, std::chrono::steady_clock::time_point now);

    // Sends a keepalive to every player of a shard that no broadcast has
    // reached for the keepalive interval (liveness.h). Silent players are
    // not looked for: their kernels answer for them.
    void sweep(std::chrono::steady_clock::time_point now, const SessionTiming& timing);

private:
    struct Entry {
        std::shared_ptr<net::StreamConnection> connection;
        PlayerSlot* slot;
    };
    struct Shard {
        util::RankedMutex<util::LockRank::player_shard> mutex;
        std::vector<Entry> entries;
        // When a frame last went to every player here, so that an idle
        // shard's keepalives go out in one pass and a busy one needs none.
        std::chrono::steady_clock::time_point last_sent;
    };

    static void send_to_shard(Shard& shard, const net::wire::Frame& frame, std::chrono::steady_clock::time_point now);
    // Under the shard's mutex.
    static void write_locked(Shard& shard, const net::wire::Frame& frame, std::chrono::steady_clock::time_point now);

    std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace platform::dplay
