// The API's GUID on the wire: its fields in the order and byte order the
// protocol lays down, and the same GUID back from the bytes.
#include "dplay/machines/wire_guid.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::dplay {
namespace {

namespace wire = net::wire;

TEST(WireGuid, GoesOutFieldByFieldLittleEndianAndComesBackWhole)
{
    // Every byte distinct, so that a field moved, swapped or cut short shows.
    constexpr GUID application = {0x03020100, 0x0504, 0x0706, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
    constexpr GUID instance = {0x13121110, 0x1514, 0x1716, {0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F}};

    // The join request opens with the two ids; its handshake message follows.
    const wire::Frame frame = wire::make_frame(wire::ConnectRequest{to_wire(application), to_wire(instance)});
    const auto body = frame.view().subspan(wire::frame_header_size);
    ASSERT_EQ(body.size(), 80u);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(static_cast<unsigned>(body[i]), (i < 16 ? 0x00u : 0x10u) + i % 16) << "byte " << i;
    }

    wire::ConnectRequest back;
    ASSERT_EQ(wire::decode(body, back), wire::Check::ok);
    EXPECT_TRUE(to_guid(back.application) == application);
    EXPECT_TRUE(to_guid(back.instance) == instance);
    EXPECT_TRUE(to_wire(GUID_NULL) == wire::Guid{});
}

}  // namespace
}  // namespace platform::dplay
