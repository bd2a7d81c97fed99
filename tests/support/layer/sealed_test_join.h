// Joining the test host by hand as a sealed peer: its answer, asked once per
// test (the host answers one address only so often), and a joining side for
// each connection made from it.
#pragma once

#include "dplay/machines/wire_guid.h"
#include "net_test_support.h"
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

}  // namespace nettest
