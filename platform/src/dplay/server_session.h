// The hosting side of a session, behind the server object: discovery
// answers, admission through the application's handler, players, and the
// messages between them (docs/protocol.md, docs/threading.md).
#pragma once

#include "net/wire.h"

#include <dplay8.h>

#include <memory>

namespace platform::dplay {

class ServerSession {
public:
    // A session that calls `handler` with `context`; nothing is hosted yet.
    static std::shared_ptr<ServerSession> create(PFNDPNMESSAGEHANDLER handler, void* context);

    virtual ~ServerSession() = default;

    // True on a thread while it runs a handler call of this session's.
    virtual bool called_from_handler() const = 0;
    virtual HRESULT set_server_info(const DPN_PLAYER_INFO* info, DPNHANDLE* handle, DWORD flags) = 0;
    virtual HRESULT host(const DPN_APPLICATION_DESC* desc, IDirectPlay8Address** devices, DWORD device_count,
                         const void* security, const void* credentials, void* player_context, DWORD flags) = 0;
    // `frame` is a data frame; `flags` have been checked.
    virtual HRESULT send_to(DPNID to, const net::wire::Frame& frame, DWORD flags) = 0;
    // Ends the session for every client. When it returns, no handler call
    // runs and none will start.
    virtual void close() = 0;
};

}  // namespace platform::dplay
