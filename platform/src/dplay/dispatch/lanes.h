// How message handlers are called: queued on lanes, run on a network thread
// when that is safe and on the handler pools (handler_pool.h) otherwise.
//
// The tasks of one lane run in order, one at a time (one lane per
// connection keeps a client's messages in the order sent); different lanes
// run at once on different threads. A lane belongs to a group, one per
// DirectPlay object, which Close waits on.
//
// A task scheduled from a network callback runs on that network thread
// right after it, so handing a received message to its handler wakes no
// other thread; at most one such task per network thread runs at a time,
// and the rest go to the handler pools: however many handlers block, they
// hold no more network threads than that, and the network pool adds a
// thread when they hold them all.
#pragma once

#include "dplay/dispatch/handler_pool.h"
#include "dplay/machines/session_bounds.h"
#include "util/fifo_queue.h"
#include "util/thread_checks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::dplay {

class Lane;

// How long Close waits for the handler work still queued before it says on
// standard error what it waits for; it goes on waiting after.
inline constexpr std::chrono::milliseconds close_report_after = std::chrono::seconds(10);

// The lanes of one DirectPlay object, and one budget for everything they
// hold for its handler, connections already closed included.
class LaneGroup {
public:
    // Past `high` bytes queued in all, `admit` refuses more until the group
    // is back at `low`.
    explicit LaneGroup(std::size_t high = handler_budget_high, std::size_t low = handler_budget_low);

    // Blocks until no task of the group is queued or running. Past
    // `report_after` it hands describe() to `report` (standard error when
    // none) once, and waits on.
    void wait_idle(std::chrono::milliseconds report_after = close_report_after,
                   const std::function<void(const std::string&)>& report = {});
    // What is outstanding: each lane that holds work, how much, and where its
    // next batch is (waiting for or running on a network thread or a pool).
    std::string describe() const;
    // True on a thread while it runs a task of this group.
    bool running_on_this_thread() const;

    // Whether a message of `cost` bytes may be queued now. If not, every
    // lane with backpressure is paused before this returns (so their
    // connections stop reading, not only the one refused), and each is
    // relieved once the group is back at its low mark: the caller keeps the
    // message meanwhile.
    bool admit(std::size_t cost);
    std::size_t queued() const;

private:
    friend class Lane;
    void add();
    void done();
    void charge(std::size_t cost);
    void release(std::size_t cost);
    // A lane with backpressure joins the group's pauses; paused at once
    // when the group is over.
    void enroll(const std::shared_ptr<Lane>& lane);
    // Under budget_mutex_: the live ones, the gone ones dropped.
    std::vector<std::shared_ptr<Lane>> live_enrolled();
    // Every lane of the group, for describe(); a lane is in it for its life.
    void register_lane(Lane* lane);
    void unregister_lane(Lane* lane);
    // What must hold whenever tasks are outstanding: some lane has work and
    // is scheduled, and each lane waiting on a handler pool waits on one that
    // has or will start a thread. Checked where assertions run.
    void check_outstanding_work_is_scheduled() const;

    // Counted without the lock; the lock is taken only to wake a waiter.
    std::atomic<std::size_t> outstanding_{0};
    util::RankedMutex<util::LockRank::leaf> mutex_;
    util::ConditionFor<decltype(mutex_)> idle_;

    const std::size_t high_;
    const std::size_t low_;
    mutable util::RankedMutex<util::LockRank::budget> budget_mutex_;
    std::size_t queued_ = 0;
    bool over_ = false;
    // Every lane with backpressure; gone ones are dropped now and then.
    std::vector<std::weak_ptr<Lane>> enrolled_;
    std::size_t enrolled_after_prune_ = 0;

    mutable util::RankedMutex<util::LockRank::lane_registry> registry_mutex_;  // before any lane's own
    std::vector<Lane*> lanes_;
};

// What one queued message holds besides its bytes: the task, its captures,
// the shared buffer's control block and the allocator's rounding. Charged
// to a lane's backlog with the bytes, so that the smallest messages cannot
// queue more memory than the bound allows.
inline constexpr std::size_t queued_message_overhead = 256;

// Whom a lane holds back, usually a connection's reading: paused whenever
// the lane's backlog or its group's budget is spent, relieved once both are
// back at their low marks. Called with no lock of the lane's held; a pause
// may come under the locks of whoever pushed, so it must take none.
class LaneBackpressure {
public:
    virtual void lane_pause() = 0;
    virtual void lane_relieved() = 0;

protected:
    ~LaneBackpressure() = default;
};

class Lane : public std::enable_shared_from_this<Lane> {
public:
    using Task = std::function<void()>;

    explicit Lane(std::shared_ptr<LaneGroup> group);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues `task`; `cost` (what it holds, in bytes) counts toward the
    // lane's backlog until it has run. Returns the backlog after queuing.
    std::size_t push(Task task, HandlerKind kind, std::size_t cost = 0);

    // Once the backlog has gone above `high`, `target` is relieved when it
    // falls to `low` or below. The lane also joins its group's pauses:
    // `target` is paused whenever the group's budget is spent (at once if it
    // is now), relieved once it is back at its low mark. Held weakly: a
    // target that has gone is told nothing.
    void set_backpressure(std::size_t high, std::size_t low, std::weak_ptr<LaneBackpressure> target);

private:
    friend class LaneGroup;
    // The group is back under its budget, or has spent it.
    void group_relieved();
    void pause_now();

    struct Entry {
        Task task;
        std::size_t cost;
        HandlerKind kind;
    };

    // Where the lane's next batch is, for describe(): nowhere while the lane
    // is idle.
    enum class Where { idle, waiting_network, waiting_pool, running_network, running_pool };
    struct State {
        std::size_t queued;
        std::size_t backlog;
        bool scheduled;
        Where where;
        HandlerKind pool;
    };
    State state() const;
    void set_where(Where where, HandlerKind pool = HandlerKind::received);

    void schedule(HandlerKind kind);
    // On the handler pool of `*pool`, or a network thread (null).
    void run_batch(const HandlerKind* pool);
    // Runs up to `budget` tasks, only of `*only` when given; true (with the
    // next task's kind) when tasks remain.
    bool run_some(unsigned budget, const HandlerKind* only, HandlerKind& next);

    std::shared_ptr<LaneGroup> group_;
    mutable util::RankedMutex<util::LockRank::leaf> mutex_;
    // Frees its consumed front as it goes: a lane that is never empty still
    // holds only what is queued.
    util::FifoQueue<Entry> queue_;
    std::size_t backlog_ = 0;
    bool scheduled_ = false;
    bool pressured_ = false;
    std::size_t high_ = 0;
    std::size_t low_ = 0;
    std::weak_ptr<LaneBackpressure> target_;
    bool enrolled_ = false;
    Where where_ = Where::idle;
    HandlerKind where_pool_ = HandlerKind::received;
    std::size_t registry_index_ = 0;  // under the group's registry_mutex_
};

}  // namespace platform::dplay
