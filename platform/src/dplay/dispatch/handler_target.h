// The application's message handler as the layer calls it.
#pragma once

#include "util/thread_checks.h"

#include <dplay8.h>

#include <atomic>

namespace platform::dplay {

// The application's message handler. Once shut, nothing calls it again.
class HandlerTarget {
public:
    HandlerTarget(PFNDPNMESSAGEHANDLER handler, void* context) : handler_(handler), context_(context) {}

    HRESULT call(DWORD message_id, void* message) const
    {
        if (!open_.load(std::memory_order_acquire)) {
            return S_OK;
        }
        // A handler may call back into the layer and wait on anything.
        util::assert_no_lock_held();
        return handler_(context_, message_id, message);
    }
    void shut() { open_.store(false, std::memory_order_release); }

private:
    PFNDPNMESSAGEHANDLER handler_;
    void* context_;
    std::atomic<bool> open_{true};
};

}  // namespace platform::dplay
