// What the server and the client object share: a session that lives from
// Initialize to Close, and the methods that make and end it.
#pragma once

#include "com/com_object.h"
#include "com/guarded.h"
#include "dplay/objects/api_checks.h"
#include "dplay/objects/service_providers.h"
#include "net/io_engine.h"
#include "util/thread_checks.h"

#include <dplay8.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::dplay {

// Interface methods run their bodies through it (com/guarded.h).
using com::guarded;

// Closes `session` on a thread of the network pool, for a release from
// inside its own handler when no thread of its own can be had.
template <class Session>
void close_on_network_thread(std::shared_ptr<Session> session) noexcept
{
    try {
        net::post(net::io_engine(), [session] {
            net::BlockingScope blocking(net::io_engine());
            session->close();
        });
    } catch (...) {
        // Out of memory as well: it stays open until the process ends.
    }
}

// `Session` is ServerSession or ClientSession.
template <class Interface, const IID& InterfaceId, class Session>
class DirectPlayObject : public com::ComObject<Interface, InterfaceId> {
public:
    HRESULT STDMETHODCALLTYPE Initialize(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn, DWORD dwFlags) override
    {
        return guarded([&] {
            const HRESULT hr = check_initialize(pfn, dwFlags);
            if (FAILED(hr)) {
                return hr;
            }
            std::lock_guard api(api_mutex_);
            auto fresh = Session::create(pfn, pvUserContext);
            std::lock_guard lock(mutex_);
            if (session_) {
                return DPNERR_ALREADYINITIALIZED;
            }
            session_ = std::move(fresh);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE EnumServiceProviders(const GUID* pguidServiceProvider, const GUID*,
                                                   DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer, DWORD* pcbEnumData,
                                                   DWORD* pcReturned, DWORD dwFlags) override
    {
        return guarded([&] {
            if (!session()) {
                return DPNERR_UNINITIALIZED;
            }
            return enum_service_providers(pguidServiceProvider, pSPInfoBuffer, pcbEnumData, pcReturned, dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE Close(DWORD dwFlags) override
    {
        return guarded([&] {
            if (dwFlags != 0) {
                return DPNERR_INVALIDFLAGS;
            }
            {
                std::lock_guard lock(mutex_);
                if (!session_) {
                    return closing_ ? DPNERR_ALREADYCLOSING : DPNERR_UNINITIALIZED;
                }
                // Close waits for every handler call to end: from inside one
                // it would wait for itself.
                if (session_->called_from_handler()) {
                    return DPNERR_NOTALLOWED;
                }
                closing_ = true;
            }
            // From here other calls see no session. One that holds the
            // session (Host) ends first; the session's close cancels the
            // blocking ones that do not (EnumHosts, Connect).
            std::lock_guard api(api_mutex_);
            std::shared_ptr<Session> closing;
            {
                std::lock_guard lock(mutex_);
                closing = session_;
            }
            closing->close();
            std::lock_guard lock(mutex_);
            session_.reset();
            closing_ = false;
            return S_OK;
        });
    }

protected:
    ~DirectPlayObject() override
    {
        // Released without Close: end the session all the same. From inside
        // a handler the close cannot wait for that handler, so it finishes
        // on a thread of its own.
        if (session_ && session_->called_from_handler()) {
            try {
                std::thread([session = session_] { session->close(); }).detach();
                return;
            } catch (const std::system_error&) {
                // Out of threads: a network thread closes it, as blocking work.
                close_on_network_thread(std::move(session_));
            }
        } else if (session_) {
            session_->close();
        }
    }

    // The session, or null before Initialize and once Close has begun.
    std::shared_ptr<Session> session()
    {
        std::lock_guard lock(mutex_);
        return closing_ ? nullptr : session_;
    }

    // Runs `body` on the session with no Initialize or Close beside it.
    template <class Body>
    HRESULT with_session_held(Body&& body)
    {
        std::lock_guard api(api_mutex_);
        auto s = session();
        return s ? body(*s) : DPNERR_UNINITIALIZED;
    }

private:
    util::RankedMutex<util::LockRank::api> api_mutex_;
    util::RankedMutex<util::LockRank::object_state> mutex_;
    std::shared_ptr<Session> session_;
    bool closing_ = false;
};

}  // namespace platform::dplay
