// The server object: the interface the programs call, over a ServerSession
// that lives from Initialize to Close.

#include "dplay/objects/api_requests.h"
#include "dplay/objects/class_factories.h"
#include "dplay/objects/directplay_object.h"
#include "dplay/session/server_session.h"

namespace platform::dplay {
namespace {

// Adds the server's calls to the shared base. SetServerInfo and SendTo take only a brief look at
// the object's state, while Host keeps Initialize and Close out until it is done.
class ServerObject final : public DirectPlayObject<IDirectPlay8Server, IID_IDirectPlay8Server, ServerSession> {
public:
    HRESULT STDMETHODCALLTYPE SetServerInfo(const DPN_PLAYER_INFO* pdpnPlayerInfo, PVOID, DPNHANDLE* phAsyncHandle,
                                            DWORD dwFlags) override
    {
        return guarded([&] {
            // The session is only tested, not used: the arguments are checked and nothing is
            // passed on. Before Initialize even a null info gives DPNERR_UNINITIALIZED.
            return session() ? read_set_server_info(pdpnPlayerInfo, phAsyncHandle, dwFlags) : DPNERR_UNINITIALIZED;
        });
    }

    HRESULT STDMETHODCALLTYPE Host(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address** prgpDeviceInfo,
                                   DWORD cDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                   const DPN_SECURITY_CREDENTIALS* pdnCredentials, void* pvPlayerContext,
                                   DWORD dwFlags) override
    {
        return guarded([&] {
            // The arguments are read inside the lock too, so the session seen here is the one that
            // hosts and cannot be closed halfway.
            return with_session_held([&](ServerSession& s) {
                HostRequest request;
                const HRESULT hr = read_host(pdnAppDesc, prgpDeviceInfo, cDeviceInfo, pdnSecurity, pdnCredentials,
                                             pvPlayerContext, dwFlags, request);
                return FAILED(hr) ? hr : s.host(request);
            });
        });
    }

    HRESULT STDMETHODCALLTYPE SendTo(DPNID dpnid, const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc,
                                     DWORD dwTimeOut, void*, DPNHANDLE* phAsyncHandle, DWORD dwFlags) override
    {
        return guarded([&] {
            // Does not wait for api_mutex_, so a send from a handler during Close returns
            // DPNERR_UNINITIALIZED instead of blocking.
            auto s = session();
            if (!s) {
                return DPNERR_UNINITIALIZED;
            }
            net::wire::Frame frame;
            const HRESULT hr = make_send_frame(prgBufferDesc, cBufferDesc, dwTimeOut, phAsyncHandle, dwFlags, frame);
            // The session takes the opposite sense of the flag: DPNSEND_SYNC alone passes true,
            // and with DPNSEND_NOLOOPBACK added it passes false.
            return FAILED(hr) ? hr : s->send_to(dpnid, frame, (dwFlags & DPNSEND_NOLOOPBACK) == 0);
        });
    }
};

}  // namespace

HRESULT create_server_object(REFIID riid, void** ppv) { return com::create_object<ServerObject>(riid, ppv); }

}  // namespace platform::dplay
