// A tick on a thread of the pool every period, until stopped.
#pragma once

#include "net/io_engine.h"

#include <chrono>
#include <functional>
#include <memory>

namespace platform::net {

class RepeatingTimer {
public:
    static std::shared_ptr<RepeatingTimer> start(IoEngine& engine, std::chrono::milliseconds period,
                                                 std::function<void()> tick);
    virtual ~RepeatingTimer() = default;
    // When it returns, no tick runs and none will start.
    virtual void stop() = 0;
};

}  // namespace platform::net
