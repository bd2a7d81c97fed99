// The client object: the interface the programs call, over a ClientSession
// that lives from Initialize to Close.

#include "dplay/objects/api_requests.h"
#include "dplay/objects/class_factories.h"
#include "dplay/objects/directplay_object.h"
#include "dplay/session/client_session.h"

namespace platform::dplay {
namespace {

// Adds the client's three calls to the shared base. Each runs inside guarded, takes the session,
// turns its arguments into a request or frame, and passes that on only if the checks succeed.
// Before Initialize the answer is DPNERR_UNINITIALIZED whatever the arguments are.
class ClientObject final : public DirectPlayObject<IDirectPlay8Client, IID_IDirectPlay8Client, ClientSession> {
public:
    HRESULT STDMETHODCALLTYPE EnumHosts(PDPN_APPLICATION_DESC pApplicationDesc, IDirectPlay8Address* pAddrHost,
                                        IDirectPlay8Address* pDeviceInfo, PVOID pUserEnumData,
                                        DWORD dwUserEnumDataSize, DWORD dwEnumCount, DWORD dwRetryInterval,
                                        DWORD dwTimeOut, PVOID pvUserContext, DPNHANDLE* pAsyncHandle,
                                        DWORD dwFlags) override
    {
        return guarded([&] {
            // This copy of the shared_ptr keeps the session alive to the end of the call, even if
            // Close resets the object's own pointer meanwhile.
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            EnumRequest request;
            const HRESULT hr = read_enum_hosts(pApplicationDesc, pAddrHost, pDeviceInfo, pUserEnumData,
                                               dwUserEnumDataSize, dwEnumCount, dwRetryInterval, dwTimeOut,
                                               pvUserContext, pAsyncHandle, dwFlags, request);
            // A refused argument returns here, before the session has been asked to do anything.
            return FAILED(hr) ? hr : s->enum_hosts(request);
        });
    }

    // The unnamed void* is the context for an asynchronous completion; it is ignored because
    // read_connect accepts only synchronous calls with a null handle.
    HRESULT STDMETHODCALLTYPE Connect(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address* pHostAddr,
                                      IDirectPlay8Address* pDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                      const DPN_SECURITY_CREDENTIALS* pdnCredentials, const void* pvUserConnectData,
                                      DWORD dwUserConnectDataSize, void*, DPNHANDLE* phAsyncHandle,
                                      DWORD dwFlags) override
    {
        return guarded([&] {
            // session() holds its lock only while it copies the pointer, so a long connect does
            // not make Close wait for api_mutex_.
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            JoinRequest request;
            const HRESULT hr = read_connect(pdnAppDesc, pHostAddr, pDeviceInfo, pdnSecurity, pdnCredentials,
                                            pvUserConnectData, dwUserConnectDataSize, phAsyncHandle, dwFlags, request);
            return FAILED(hr) ? hr : s->connect(request);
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
            // Filled only when make_send_frame succeeds, so a failed check never sends a partial
            // message.
            net::wire::Frame frame;
            const HRESULT hr = make_send_frame(prgBufferDesc, cBufferDesc, dwTimeOut, phAsyncHandle, dwFlags, frame);
            return FAILED(hr) ? hr : s->send(frame);
        });
    }
};

}  // namespace

HRESULT create_client_object(REFIID riid, void** ppv) { return com::create_object<ClientObject>(riid, ppv); }

}  // namespace platform::dplay
