// The client object: the interface the programs call, over a ClientSession
// that lives from Initialize to Close.

#include "com/com_object.h"
#include "dplay/class_factories.h"
#include "dplay/client_session.h"
#include "dplay/object_support.h"
#include "dplay/service_providers.h"

#include <dplay8.h>

#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

// mutex_ guards session_ and closing_. Calls that use the session take their own shared_ptr
// through session() and then run without the lock, so a slow call holds up no other, and the
// session outlives it even if Close finishes meanwhile.
class ClientObject final : public com::ComObject<IDirectPlay8Client, IID_IDirectPlay8Client> {
public:
    ~ClientObject() override
    {
        // The last Release may come from inside the message handler, the case in which Close
        // refuses to run. The session then moves to a detached thread, which closes it and keeps
        // it alive until done. Otherwise it is closed here, before the object goes.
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
            // Created before locking, so an exception here leaves the object unchanged. If a
            // session already exists, the fresh one is dropped, after the lock is released.
            auto fresh = ClientSession::create(pfn, pvUserContext);
            std::lock_guard lock(mutex_);
            if (session_ || closing_) {
                // session_ stays set while Close runs, so closing_ decides which error is the
                // right one.
                return closing_ ? DPNERR_ALREADYCLOSING : DPNERR_ALREADYINITIALIZED;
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
            // The list does not depend on the session; one only has to exist and not be closing.
            if (!session()) {
                return DPNERR_UNINITIALIZED;
            }
            return enum_service_providers(pguidServiceProvider, pSPInfoBuffer, pcbEnumData, pcReturned, dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE EnumHosts(PDPN_APPLICATION_DESC pApplicationDesc, IDirectPlay8Address* pAddrHost,
                                        IDirectPlay8Address* pDeviceInfo, PVOID pUserEnumData,
                                        DWORD dwUserEnumDataSize, DWORD dwEnumCount, DWORD dwRetryInterval,
                                        DWORD dwTimeOut, PVOID pvUserContext, DPNHANDLE* pAsyncHandle,
                                        DWORD dwFlags) override
    {
        return guarded([&] {
            // This copy keeps the session alive for the whole call, whatever Close does to the
            // member.
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            return s->enum_hosts(pApplicationDesc, pAddrHost, pDeviceInfo, pUserEnumData, dwUserEnumDataSize,
                                 dwEnumCount, dwRetryInterval, dwTimeOut, pvUserContext, pAsyncHandle, dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE Connect(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address* pHostAddr,
                                      IDirectPlay8Address* pDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                      const DPN_SECURITY_CREDENTIALS* pdnCredentials, const void* pvUserConnectData,
                                      DWORD dwUserConnectDataSize, void*, DPNHANDLE* phAsyncHandle,
                                      DWORD dwFlags) override
    {
        return guarded([&] {
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            return s->connect(pdnAppDesc, pHostAddr, pDeviceInfo, pdnSecurity, pdnCredentials, pvUserConnectData,
                              dwUserConnectDataSize, phAsyncHandle, dwFlags);
        });
    }

    HRESULT STDMETHODCALLTYPE Send(const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut, void*,
                                   DPNHANDLE* phAsyncHandle, DWORD dwFlags) override
    {
        return guarded([&] {
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            wire::Frame frame;
            const HRESULT hr = make_send_frame(prgBufferDesc, cBufferDesc, dwTimeOut, phAsyncHandle, dwFlags, frame);
            // When the frame cannot be built, that error is returned and nothing reaches the
            // session.
            return FAILED(hr) ? hr : s->send(frame);
        });
    }

    HRESULT STDMETHODCALLTYPE Close(DWORD dwFlags) override
    {
        return guarded([&] {
            if (dwFlags != 0) {
                return DPNERR_INVALIDFLAGS;
            }
            std::shared_ptr<ClientSession> closing;
            {
                std::lock_guard lock(mutex_);
                if (!session_) {
                    return closing_ ? DPNERR_ALREADYCLOSING : DPNERR_UNINITIALIZED;
                }
                // Tested before closing_ is set, so a Close made from the handler changes nothing
                // and the session goes on working.
                if (session_->called_from_handler()) {
                    return DPNERR_NOTALLOWED;
                }
                // From here session() returns null, so new calls fail as uninitialized, while a
                // second Close or an Initialize gets DPNERR_ALREADYCLOSING.
                closing_ = true;
                closing = session_;
            }
            // Runs without mutex_, so calls that arrive during the close get their error at once
            // instead of waiting for it to end.
            closing->close();
            std::lock_guard lock(mutex_);
            // Drops only the member's reference. The local one goes after the lock is released, so
            // the session is not destroyed under mutex_. Initialize may succeed again from here.
            session_.reset();
            closing_ = false;
            return S_OK;
        });
    }

private:
    // Hides a session that is being closed, so callers need to test just one pointer.
    std::shared_ptr<ClientSession> session()
    {
        std::lock_guard lock(mutex_);
        return closing_ ? nullptr : session_;
    }

    std::mutex mutex_;
    std::shared_ptr<ClientSession> session_;
    bool closing_ = false;
};

}  // namespace

HRESULT create_client_object(REFIID riid, void** ppv)
{
    auto* object = new (std::nothrow) ClientObject();
    if (object == nullptr) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    // The object is born with one reference. hand_out adds one for the caller and drops the first,
    // so an interface the object lacks leaves none and deletes it.
    return com::hand_out(object, riid, ppv);
}

}  // namespace platform::dplay

