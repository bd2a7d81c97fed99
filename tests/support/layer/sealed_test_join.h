// Joining the test host by hand as a sealed peer: its answer, asked once per
// test (the host answers one address only so often), and a joining side for
// each connection made from it.
#pragma once

#include "dplay/machines/wire_guid.h"
#include "net_test_support.h"
#include "raw_socket.h"
#include "sealed_peer.h"

namespace nettest {

inline platform::net::wire::EnumResponse HostAnswer()
{
    const auto answer = sealed::ask_host(TestPortBase(), platform::dplay::to_wire(TestApplication));
    EXPECT_TRUE(answer.has_value()) << "the host did not answer";
    return answer.value_or(platform::net::wire::EnumResponse{});
}

inline sealed::Joiner JoinerFor(const platform::net::wire::EnumResponse& answer)
{
    return sealed::Joiner::make(answer, platform::dplay::to_wire(TestApplication)).value();
}

inline const std::size_t accept_size =
    platform::net::wire::frame_header_size +
    platform::net::wire::body_sizes(platform::net::wire::FrameType::connect_accept).max;

// Joins by hand, as a client of the layer would: true once the host's
// acceptance has come and opened. `sent` gets every byte sent.
inline bool JoinRaw(RawTcp& raw, sealed::Joiner& joiner, std::vector<std::byte>* sent = nullptr)
{
    const auto request = joiner.request_bytes();
    raw.Send(request);
    const auto confirmation = joiner.confirm(raw.Receive(sealed::reply_frame_size));
    if (!confirmation) {
        return false;
    }
    raw.Send(*confirmation);
    if (sent != nullptr) {
        sent->insert(sent->end(), request.begin(), request.end());
        sent->insert(sent->end(), confirmation->begin(), confirmation->end());
    }
    const auto accept = raw.Receive(accept_size);
    return accept.size() == accept_size && joiner.open(accept).has_value();
}

}  // namespace nettest
