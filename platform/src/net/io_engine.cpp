#include "net/io_engine_internal.h"

#include "util/immortal.h"

#include <asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <pthread.h>

namespace platform::net {

IoEngine::IoEngine(unsigned threads) : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_))
{
    // The engine's threads take no signals: those belong to the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

IoEngine& io_engine()
{
    static util::Immortal<IoEngine> engine(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return engine.get();
}

unsigned io_thread_count(IoEngine& engine) { return engine.thread_count(); }

void post(IoEngine& engine, std::function<void()> task) { asio::post(engine.context(), std::move(task)); }

}  // namespace platform::net
