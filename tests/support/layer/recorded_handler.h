// The application's message handler for tests that drive a session over the
// fake transport: it records each call, answers joins and queries as told,
// and can hold a word's call as a console nobody reads would.
#pragma once

#include <dplay8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dplay::testing {

// Guards a wait for the handler's threads against a hang, nothing more.
inline constexpr std::chrono::seconds hang_guard{20};

struct Call {
    DWORD id = 0;
    DPNID player = 0;
    DWORD reason = 0;          // of a DESTROY_PLAYER
    HRESULT result = S_OK;     // of a TERMINATE_SESSION
    std::byte first{};         // of a word received
};

struct Handler {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    HRESULT join_answer = S_OK;
    HRESULT query_answer = S_OK;
    // While set, a word's handler call does not return.
    bool hold_words = false;

    static HRESULT handle(PVOID context, DWORD id, PVOID message)
    {
        auto& self = *static_cast<Handler*>(context);
        Call call{id};
        switch (id) {
        case DPN_MSGID_CREATE_PLAYER:
            call.player = static_cast<DPNMSG_CREATE_PLAYER*>(message)->dpnidPlayer;
            break;
        case DPN_MSGID_DESTROY_PLAYER: {
            const auto* m = static_cast<DPNMSG_DESTROY_PLAYER*>(message);
            call.player = m->dpnidPlayer;
            call.reason = m->dwReason;
            break;
        }
        case DPN_MSGID_TERMINATE_SESSION:
            call.result = static_cast<DPNMSG_TERMINATE_SESSION*>(message)->hResultCode;
            break;
        case DPN_MSGID_RECEIVE: {
            const auto* m = static_cast<DPNMSG_RECEIVE*>(message);
            call.player = m->dpnidSender;
            call.first = std::byte{m->pReceiveData[0]};
            break;
        }
        default:
            break;
        }
        std::unique_lock lock(self.mutex);
        self.calls.push_back(call);
        self.changed.notify_all();
        switch (id) {
        case DPN_MSGID_RECEIVE:
            self.changed.wait(lock, [&] { return !self.hold_words; });
            return S_OK;
        case DPN_MSGID_INDICATE_CONNECT:
            return self.join_answer;
        case DPN_MSGID_ENUM_HOSTS_QUERY:
            return self.query_answer;
        default:
            return S_OK;
        }
    }

    void set_hold_words(bool hold)
    {
        {
            std::lock_guard lock(mutex);
            hold_words = hold;
        }
        changed.notify_all();
    }

    std::vector<DWORD> ids()
    {
        std::lock_guard lock(mutex);
        std::vector<DWORD> out;
        for (const Call& c : calls) {
            out.push_back(c.id);
        }
        return out;
    }

    // The calls with message `id`, in order.
    std::vector<Call> of(DWORD id)
    {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const Call& c) { return c.id == id; });
        return out;
    }

    // Waits until there have been `n` calls with message `id`.
    bool wait_count(DWORD id, std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, hang_guard, [&] {
            return static_cast<std::size_t>(
                       std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.id == id; })) >= n;
        });
    }
};

// Waits until `done` holds, for state a session changes on its own threads.
inline bool eventually(const std::function<bool()>& done)
{
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace platform::dplay::testing
