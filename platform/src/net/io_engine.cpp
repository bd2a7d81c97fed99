#include "net/io_engine_internal.h"

#include "util/immortal.h"

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform::net {
namespace {

thread_local IoEngine* pool_of_this_thread = nullptr;

}  // namespace

IoEngine::IoEngine(unsigned threads)
    : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_)), base_threads_(threads)
{
    // Threads of the pool take no signals: those belong to the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (unsigned i = 0; i < threads; ++i) {
        start_thread();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void IoEngine::start_thread()
{
    std::thread([this] {
        pool_of_this_thread = this;
        context_.run();
    }).detach();
}

IoEngine& io_engine()
{
    static util::Immortal<IoEngine> engine(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return engine.get();
}

unsigned io_thread_count(IoEngine& engine) { return engine.base_threads(); }

bool on_pool_thread(IoEngine& engine) { return pool_of_this_thread == &engine; }

void post(IoEngine& engine, std::function<void()> task) { asio::post(engine.context(), std::move(task)); }

void run_soon(IoEngine& engine, std::function<void()> task)
{
    if (pool_of_this_thread == &engine) {
        asio::defer(engine.context(), std::move(task));
    } else {
        asio::post(engine.context(), std::move(task));
    }
}

}  // namespace platform::net
