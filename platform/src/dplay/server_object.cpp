// The server object: the interface the programs call, over a ServerSession
// that lives from Initialize to Close.

#include "com/com_object.h"
#include "dplay/class_factories.h"
#include "dplay/object_support.h"
#include "dplay/server_session.h"
#include "dplay/service_providers.h"

#include <dplay8.h>

#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

// Each interface method runs inside guarded and either works on a copy of the session pointer or
// holds api_mutex_. Where both mutexes are held, api_mutex_ is taken first; Close therefore lets
// go of core_mutex_ before it waits for api_mutex_. After Close the object is empty again and can
// be initialized anew.
class ServerObject final : public com::ComObject<IDirectPlay8Server, IID_IDirectPlay8Server> {
public:
    ~ServerObject() override
    {
        // Released without Close: end the session all the same. From inside
        // a handler the close cannot wait for that handler, so it finishes
        // on a thread of its own.
        if (session_ && session_->called_from_handler()) {
            std::thread([core = std::move(session_)] { core->close(); }).detach();
        } else if (session_) {
            session_->close();
        }
    }

    HRESULT STDMETHODCALLTYPE Initialize(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn, DWORD dwFlags) override
    {
        return guarded([&] {
            const HRESULT hr = check_initialize(pfn, dwFlags);
            if (FAILED(hr)) {
                return hr;
            }
            std::lock_guard api(api_mutex_);
            // Created before core_mutex_ is taken, so other calls are not held up by it. If a
            // session already exists, the fresh one is dropped, and as locals die in reverse order
            // that happens after core_mutex_ is released.
            auto fresh = ServerSession::create(pfn, pvUserContext);
            std::lock_guard lock(core_mutex_);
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

    HRESULT STDMETHODCALLTYPE SetServerInfo(const DPN_PLAYER_INFO* pdpnPlayerInfo, PVOID, DPNHANDLE* phAsyncHandle,
                                            DWORD dwFlags) override
    {
        return guarded([&] {
            auto s = session();
            return s ? s->set_server_info(pdpnPlayerInfo, phAsyncHandle, dwFlags) : DPNERR_UNINITIALIZED;
        });
    }

    HRESULT STDMETHODCALLTYPE Host(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address** prgpDeviceInfo,
                                   DWORD cDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                   const DPN_SECURITY_CREDENTIALS* pdnCredentials, void* pvPlayerContext,
                                   DWORD dwFlags) override
    {
        return guarded([&] {
            // Held for the whole of host(), so Close cannot end the session until hosting has
            // finished or failed.
            std::lock_guard lock(api_mutex_);
            // Read without core_mutex_: Initialize and Close change session_ only with api_mutex_
            // held too, so it cannot change here.
            if (!session_) {
                return DPNERR_UNINITIALIZED;
            }
            return session_->host(pdnAppDesc, prgpDeviceInfo, cDeviceInfo, pdnSecurity, pdnCredentials, pvPlayerContext,
                               dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE SendTo(DPNID dpnid, const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc,
                                     DWORD dwTimeOut, void*, DPNHANDLE* phAsyncHandle, DWORD dwFlags) override
    {
        return guarded([&] {
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            wire::Frame frame;
            const HRESULT hr = make_send_frame(prgBufferDesc, cBufferDesc, dwTimeOut, phAsyncHandle, dwFlags, frame);
            // The raw flags go along, since make_send_frame accepts DPNSEND_NOLOOPBACK but does
            // not act on it.
            return FAILED(hr) ? hr : s->send_to(dpnid, frame, dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE Close(DWORD dwFlags) override
    {
        return guarded([&] {
            if (dwFlags != 0) {
                return DPNERR_INVALIDFLAGS;
            }
            std::shared_ptr<ServerSession> closing;
            {
                std::lock_guard lock(core_mutex_);
                if (!session_) {
                    return closing_ ? DPNERR_ALREADYCLOSING : DPNERR_UNINITIALIZED;
                }
                // Close waits for every handler call to end: from inside one
                // it would wait for itself.
                if (session_->called_from_handler()) {
                    return DPNERR_NOTALLOWED;
                }
                // Set before waiting for api_mutex_: from now on session() returns null, so new
                // sends fail at once while a running Host finishes.
                closing_ = true;
            }
            std::lock_guard api(api_mutex_);
            {
                std::lock_guard lock(core_mutex_);
                closing = session_;
            }
            // Runs without core_mutex_: close waits for handlers, and a handler that calls SendTo
            // needs that mutex to learn there is no session.
            closing->close();
            std::lock_guard lock(core_mutex_);
            // Both fields change under one lock, so session() never sees the flag cleared while
            // the old session is still there.
            session_.reset();
            closing_ = false;
            return S_OK;
        });
    }

private:
    std::shared_ptr<ServerSession> session()
    {
        std::lock_guard lock(core_mutex_);
        return closing_ ? nullptr : session_;
    }

    // Serialises Initialize, Host and Close.
    std::mutex api_mutex_;
    // Guards session_ and closing_; it is held only briefly, never while the session hosts, sends
    // or closes.
    std::mutex core_mutex_;
    std::shared_ptr<ServerSession> session_;
    // True from the moment Close is accepted until the session is gone; session() then hands out
    // null although session_ is still set.
    bool closing_ = false;
};

}  // namespace

HRESULT create_server_object(REFIID riid, void** ppv)
{
    // The nothrow new reports lack of memory as null, which becomes a result code below, with the
    // out pointer cleared so the caller is not left with a stale one.
    auto* object = new (std::nothrow) ServerObject();
    if (object == nullptr) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    return com::hand_out(object, riid, ppv);
}

}  // namespace platform::dplay

