// The engine's Asio side, for the transport's own sources only.
#pragma once

#include "net/io_engine.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <thread>
#include <vector>

namespace platform::net {

class IoEngine {
public:
    explicit IoEngine(unsigned threads);

    asio::io_context& context() { return context_; }
    asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(context_); }
    unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace platform::net
