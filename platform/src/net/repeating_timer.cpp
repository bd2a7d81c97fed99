/*
 * Repeats a tick by arming a one-shot timer again after each run. Arming, ticking and stopping all
 * happen on one strand, so the stopped flag and the tick need no lock, and the waiting handler's
 * shared reference keeps the timer alive until it is stopped.
 */
#include "net/repeating_timer.h"

#include "net/io_engine_internal.h"

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>


namespace platform::net {
namespace {

class SteadyRepeatingTimer final : public RepeatingTimer, public std::enable_shared_from_this<SteadyRepeatingTimer> {
public:
    SteadyRepeatingTimer(IoEngine& engine, std::chrono::milliseconds period, std::function<void()> tick)
        : strand_(engine.make_strand()), timer_(strand_), period_(period), tick_(std::move(tick))
    {
    }

    void begin()
    {
        // Kept out of the constructor, since shared_from_this needs a shared_ptr that already owns
        // the object.
        asio::dispatch(strand_, [self = shared_from_this()] { self->arm(); });
    }

    void stop() override
    {
        run_and_wait(strand_, [this] {
            stopped_ = true;
            tick_ = nullptr;
            timer_.cancel();
        });
    }

private:
    void arm()
    {
        if (stopped_) {
            return;
        }
        // The period runs from the end of the last tick: at 100 ms, a tick taking 30 ms starts
        // about every 130 ms.
        timer_.expires_after(period_);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            // Cancelling cannot recall a handler already queued with success, so the flag is
            // checked as well as the error.
            if (ec || self->stopped_) {
                return;
            }
            self->tick_();
            self->arm();
        });
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::function<void()> tick_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<RepeatingTimer> RepeatingTimer::start(IoEngine& engine, std::chrono::milliseconds period,
                                                      std::function<void()> tick)
{
    auto timer = std::make_shared<SteadyRepeatingTimer>(engine, period, std::move(tick));
    timer->begin();
    return timer;
}

}  // namespace platform::net
