#include "dplay/dispatch/lanes.h"

#include "net/io_engine.h"

#include <cassert>
#include <cstdio>
#include <sstream>
#include <utility>

namespace platform::dplay {
namespace {

thread_local const LaneGroup* current_group = nullptr;

// Lanes running on network threads right now: at most one per thread the
// network pool starts with. Whatever else is queued goes to the handler
// pools, so however many handlers block, they hold no more network threads
// than that, and the pool's one extra thread keeps sockets and timers going.
std::atomic<unsigned> inline_running{0};

// Called on a network thread, when a lane's turn has come there.
bool claim_network_thread()
{
    const unsigned limit = net::io_thread_count(net::io_engine());
    unsigned running = inline_running.load(std::memory_order_relaxed);
    while (running < limit) {
        if (inline_running.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

}  // namespace

LaneGroup::LaneGroup(std::size_t high, std::size_t low) : high_(high), low_(low) {}

void LaneGroup::add() { outstanding_.fetch_add(1, std::memory_order_relaxed); }

bool LaneGroup::admit(std::size_t cost)
{
    std::lock_guard lock(budget_mutex_);
    if (over_) {
        return false;
    }
    if (queued_ + cost <= high_) {
        return true;
    }
    over_ = true;
    // Paused under the lock, so that a relief cannot come between the
    // refusal and the pauses and leave lanes paused for good. Every lane:
    // each would otherwise read on until its own next word was refused,
    // a read's worth of bytes held per connection.
    for (const auto& lane : live_enrolled()) {
        lane->pause_now();
    }
    return false;
}

void LaneGroup::enroll(const std::shared_ptr<Lane>& lane)
{
    std::lock_guard lock(budget_mutex_);
    // Amortised: the table is pruned each time it has doubled, by asking
    // each entry whether it has gone rather than taking hold of it: with
    // thousands of players, that is thousands of atomic updates fewer
    // while every loop's joins wait for this lock.
    if (enrolled_.size() >= 2 * enrolled_after_prune_ + 64) {
        std::erase_if(enrolled_, [](const std::weak_ptr<Lane>& weak) { return weak.expired(); });
        enrolled_after_prune_ = enrolled_.size();
    }
    enrolled_.push_back(lane);
    if (over_) {
        lane->pause_now();
    }
}

std::vector<std::shared_ptr<Lane>> LaneGroup::live_enrolled()
{
    util::assert_held(budget_mutex_);
    std::vector<std::shared_ptr<Lane>> live;
    std::vector<std::weak_ptr<Lane>> kept;
    for (const auto& weak : enrolled_) {
        if (auto lane = weak.lock()) {
            kept.push_back(weak);
            live.push_back(std::move(lane));
        }
    }
    enrolled_.swap(kept);
    enrolled_after_prune_ = enrolled_.size();
    return live;
}

std::size_t LaneGroup::queued() const
{
    std::lock_guard lock(budget_mutex_);
    return queued_;
}

void LaneGroup::charge(std::size_t cost)
{
    std::lock_guard lock(budget_mutex_);
    queued_ += cost;
}

void LaneGroup::release(std::size_t cost)
{
    std::vector<std::shared_ptr<Lane>> relieved;
    {
        std::lock_guard lock(budget_mutex_);
        queued_ -= cost;
        if (!over_ || queued_ > low_) {
            return;
        }
        over_ = false;
        relieved = live_enrolled();
    }
    for (const auto& lane : relieved) {
        lane->group_relieved();
    }
}

void LaneGroup::done()
{
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }
}

void LaneGroup::wait_idle(std::chrono::milliseconds report_after,
                          const std::function<void(const std::string&)>& report)
{
    std::unique_lock lock(mutex_);
    const auto idle = [this] { return outstanding_.load(std::memory_order_acquire) == 0; };
    if (idle_.wait_for(lock, report_after, idle)) {
        return;
    }
    lock.unlock();
    check_outstanding_work_is_scheduled();
    const std::string what = describe();
    if (report) {
        report(what);
    } else {
        std::fputs(what.c_str(), stderr);
        std::fflush(stderr);
    }
    lock.lock();
    idle_.wait(lock, idle);
}

void LaneGroup::register_lane(Lane* lane)
{
    std::lock_guard lock(registry_mutex_);
    lane->registry_index_ = lanes_.size();
    lanes_.push_back(lane);
}

void LaneGroup::unregister_lane(Lane* lane)
{
    std::lock_guard lock(registry_mutex_);
    Lane* last = lanes_.back();
    lanes_[lane->registry_index_] = last;
    last->registry_index_ = lane->registry_index_;
    lanes_.pop_back();
}

namespace {

const char* kind_name(HandlerKind kind) { return kind == HandlerKind::received ? "received" : "control"; }

}  // namespace

void LaneGroup::check_outstanding_work_is_scheduled() const
{
#ifndef NDEBUG
    std::lock_guard lock(registry_mutex_);
    bool some_scheduled = false;
    for (const Lane* lane : lanes_) {
        const Lane::State state = lane->state();
        assert(state.queued == 0 || state.scheduled);
        if (state.where == Lane::Where::waiting_pool) {
            assert(handler_pool(state.pool).load().served());
        }
        some_scheduled = some_scheduled || state.scheduled;
    }
    assert(outstanding_.load() == 0 || some_scheduled);
#endif
}

std::string LaneGroup::describe() const
{
    std::ostringstream out;
    out << "dp8chat: Close waits for " << outstanding_.load() << " handler task(s), " << queued()
        << " bytes queued:\n";
    std::lock_guard lock(registry_mutex_);
    for (const Lane* lane : lanes_) {
        const Lane::State state = lane->state();
        if (state.queued == 0 && !state.scheduled) {
            continue;
        }
        out << "  lane " << static_cast<const void*>(lane) << ": " << state.queued << " queued, " << state.backlog
            << " bytes, ";
        switch (state.where) {
        case Lane::Where::idle:
            out << (state.scheduled ? "scheduled but nowhere" : "not scheduled");
            break;
        case Lane::Where::waiting_network:
            out << "waiting for a network thread";
            break;
        case Lane::Where::running_network:
            out << "running on a network thread";
            break;
        case Lane::Where::waiting_pool:
        case Lane::Where::running_pool:
            out << (state.where == Lane::Where::waiting_pool ? "waiting for" : "running on") << " the "
                << kind_name(state.pool) << " pool";
            break;
        }
        out << "\n";
    }
    for (const HandlerKind kind : {HandlerKind::received, HandlerKind::control}) {
        const WorkerPool::Load load = handler_pool(kind).load();
        out << "  " << kind_name(kind) << " pool: " << load.queued << " queued, " << load.threads << " threads, "
            << load.idle << " idle" << (load.watching ? ", watched" : "") << "\n";
    }
    return out.str();
}

bool LaneGroup::running_on_this_thread() const { return current_group == this; }

Lane::Lane(std::shared_ptr<LaneGroup> group) : group_(std::move(group)) { group_->register_lane(this); }

Lane::~Lane() { group_->unregister_lane(this); }

Lane::State Lane::state() const
{
    std::lock_guard lock(mutex_);
    return {queue_.size(), backlog_, scheduled_, where_, where_pool_};
}

void Lane::set_where(Where where, HandlerKind pool)
{
    std::lock_guard lock(mutex_);
    where_ = where;
    where_pool_ = pool;
}

std::size_t Lane::push(Task task, HandlerKind kind, std::size_t cost)
{
    group_->add();
    group_->charge(cost);
    bool start = false;
    std::size_t backlog = 0;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(task), cost, kind});
        backlog_ += cost;
        backlog = backlog_;
        if (high_ != 0 && backlog_ > high_) {
            pressured_ = true;
        }
        start = !std::exchange(scheduled_, true);
    }
    if (start) {
        schedule(kind);
    }
    return backlog;
}

void Lane::set_backpressure(std::size_t high, std::size_t low, std::weak_ptr<LaneBackpressure> target)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        high_ = high;
        low_ = low;
        target_ = std::move(target);
        first = !std::exchange(enrolled_, true);
    }
    if (first) {
        group_->enroll(shared_from_this());
    }
}

void Lane::pause_now()
{
    std::shared_ptr<LaneBackpressure> target;
    {
        std::lock_guard lock(mutex_);
        target = target_.lock();
    }
    if (target) {
        target->lane_pause();
    }
}

void Lane::group_relieved()
{
    std::shared_ptr<LaneBackpressure> target;
    {
        std::lock_guard lock(mutex_);
        // Still past its own mark: its own relief comes later.
        if (!pressured_) {
            target = target_.lock();
        }
    }
    if (target) {
        target->lane_relieved();
    }
}

bool Lane::run_some(unsigned budget, const HandlerKind* only, HandlerKind& next)
{
    for (unsigned i = 0; i < budget; ++i) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                scheduled_ = false;
                where_ = Where::idle;
                return false;
            }
            if (only != nullptr && queue_.front().kind != *only) {
                // Another pool's turn: a word never runs on the control
                // pool, so handlers stuck printing words cannot hold the
                // threads that joins and queries need.
                next = queue_.front().kind;
                return true;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        current_group = group_.get();
        entry.task();
        entry.task = nullptr;
        current_group = nullptr;

        std::shared_ptr<LaneBackpressure> relieved;
        {
            std::lock_guard lock(mutex_);
            backlog_ -= entry.cost;
            if (pressured_ && backlog_ <= low_) {
                pressured_ = false;
                relieved = target_.lock();
            }
        }
        if (relieved) {
            relieved->lane_relieved();
        }
        group_->release(entry.cost);
        group_->done();
    }
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        scheduled_ = false;
        where_ = Where::idle;
        return false;
    }
    next = queue_.front().kind;
    return true;
}

void Lane::run_batch(const HandlerKind* pool)
{
    // A busy lane yields after a while so that others are served too. On a
    // network thread any kind runs (they are few there at once, and a held
    // loop gets another thread); on a handler pool only that pool's kind.
    HandlerKind next = HandlerKind::received;
    bool more = false;
    set_where(pool == nullptr ? Where::running_network : Where::running_pool,
              pool == nullptr ? HandlerKind::received : *pool);
    if (pool == nullptr) {
        {
            net::BlockingScope blocking(net::io_engine());
            more = run_some(32, nullptr, next);
        }
        inline_running.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        more = run_some(32, pool, next);
    }
    if (more) {
        schedule(next);
    }
}

void Lane::schedule(HandlerKind kind)
{
    auto self = shared_from_this();
    auto& engine = net::io_engine();
    if (!net::on_pool_thread(engine)) {
        set_where(Where::waiting_pool, kind);
        handler_pool(kind).post([self, kind] { self->run_batch(&kind); });
        return;
    }
    // Queued behind the network work at hand, and decided when its turn
    // comes: only handlers actually running count against the network.
    set_where(Where::waiting_network);
    net::run_soon(engine, [self, kind] {
        if (claim_network_thread()) {
            self->run_batch(nullptr);
        } else {
            self->set_where(Where::waiting_pool, kind);
            handler_pool(kind).post([self, kind] { self->run_batch(&kind); });
        }
    });
}

}  // namespace platform::dplay
