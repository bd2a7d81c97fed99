// The hosting side of a session, behind the server object: discovery
// answers, admission through the application's handler, players, and the
// messages between them (docs/protocol.md, docs/threading.md).
#pragma once

#include "dplay/session/requests.h"
#include "net/transport.h"
#include "wire/wire.h"

#include <dplay8.h>

#include <memory>

namespace platform::dplay {

class ServerSession {
public:
    // A session that calls `handler` with `context`; nothing is hosted yet.
    // It reaches the network through `transport`, which outlives it.
    static std::shared_ptr<ServerSession> create(PFNDPNMESSAGEHANDLER handler, void* context,
                                                 net::Transport& transport = net::system_transport());

    virtual ~ServerSession() = default;

    // True on a thread while it runs a handler call of this session's.
    virtual bool called_from_handler() const = 0;
    virtual HRESULT host(const HostRequest& request) = 0;
    // `frame` is a data frame; with `loopback`, the host's own player gets
    // it too when it is among those it goes to.
    virtual HRESULT send_to(DPNID to, const net::wire::Frame& frame, bool loopback) = 0;
    // Ends the session for every client. When it returns, no handler call
    // runs and none will start.
    virtual void close() = 0;
};

}  // namespace platform::dplay
