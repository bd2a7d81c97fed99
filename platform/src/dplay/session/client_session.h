// The joining side of a session, behind the client object: discovery of
// the sessions at an address, joining one, and the messages to and from its
// host (docs/protocol.md, docs/threading.md).
#pragma once

#include "dplay/session/requests.h"
#include "net/transport.h"
#include "wire/wire.h"

#include <dplay8.h>

#include <memory>

namespace platform::dplay {

class ClientSession {
public:
    // A session that calls `handler` with `context`; not connected yet. It
    // reaches the network through `transport`, which outlives it.
    static std::shared_ptr<ClientSession> create(PFNDPNMESSAGEHANDLER handler, void* context,
                                                 net::Transport& transport = net::system_transport());

    virtual ~ClientSession() = default;

    // True on a thread while it runs a handler call of this session's.
    virtual bool called_from_handler() const = 0;
    virtual HRESULT enum_hosts(const EnumRequest& request) = 0;
    virtual HRESULT connect(const JoinRequest& request) = 0;
    // `frame` is a data frame; its flags have been checked.
    virtual HRESULT send(const net::wire::Frame& frame) = 0;
    // Gives up what is under way, leaves the session; when it returns, no
    // handler call runs and none will start.
    virtual void close() = 0;
};

}  // namespace platform::dplay
