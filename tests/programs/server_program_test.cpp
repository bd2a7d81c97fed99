// The host program run in-process against fake DirectPlay objects: every
// step's failure with its own text, the driver's summary and the teardown,
// and the arguments each call hands to DirectPlay.
#include "program_test_support.h"
#include "server_program.h"
#include "server_texts.h"

#include <chat/application.h>
#include <chat/shared_texts.h>
#include <chat_fakes/failing_allocations.h>
#include <chat_fakes/fake_directplay.h>
#include <chat_testing/scoped_console.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using chat::fakes::Events;
using chat::fakes::FakeWorld;
using chat::fakes::ScopedFailingAllocations;
using chat::testing::CaseName;
using chat::testing::PayloadOf;
using chat::testing::Printed;
using chat::testing::ScopedConsole;
using chat::testing::UnitsOf;
using chat::testing::WithWord;
using testing::ElementsAre;
using testing::IsEmpty;

using Strings = std::vector<std::string>;

// Cases show as their names in test listings.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<std::string_view> teardownMethods = {"Close", "Release"};
const Strings fullTeardown = {"server.Close", "device.Release", "server.Release"};
const Strings objectOnlyTeardown = {"server.Close", "server.Release"};

std::string Started()
{
    return std::string(ServerText::sessionNamePrompt) + ServerText::hostWaiting + ServerText::menu;
}

struct DriverCase {
    const char* name;
    void (*script)(FakeWorld&);
    bool failAllocation;  // the first non-throwing allocation fails
    const char* input;
    std::string output;
    Strings teardown;
};

const DriverCase driverCases[] = {
    {"ObjectCreationFails", [](FakeWorld& w) { w.serverCreation = REGDB_E_CLASSNOTREG; }, false, "",
     Printed(ServerText::creationFailed, REGDB_E_CLASSNOTREG) + Printed(ServerText::initObjectFailed, REGDB_E_CLASSNOTREG),
     {}},
    {"InitializeFails", [](FakeWorld& w) { w.server.initialize = E_OUTOFMEMORY; }, false, "",
     Printed(ServerText::initializeFailed, E_OUTOFMEMORY) + Printed(ServerText::initObjectFailed, E_OUTOFMEMORY),
     objectOnlyTeardown},
    // No TCP/IP provider: the first call ends with an error, and the
    // no-provider text has no line feed of its own.
    {"NoTcpIpProvider", [](FakeWorld& w) { w.server.providerFirstCall = E_UNEXPECTED; }, false, "",
     Printed(ServerText::providerFirstCallFailed, E_UNEXPECTED) + ServerText::noTcpIpProvider +
         Printed(ServerText::initObjectFailed, E_FAIL),
     objectOnlyTeardown},
    {"ProviderFirstCallSucceedsOutright", [](FakeWorld& w) { w.server.providerFirstCall = S_OK; }, false, "",
     Printed(ServerText::providerFirstCallFailed, S_OK) + ServerText::noTcpIpProvider +
         Printed(ServerText::initObjectFailed, E_FAIL),
     objectOnlyTeardown},
    {"ProviderSecondCallFails", [](FakeWorld& w) { w.server.providerSecondCall = E_OUTOFMEMORY; }, false, "",
     Printed(ServerText::providerSecondCallFailed, E_OUTOFMEMORY) + ServerText::noTcpIpProvider +
         Printed(ServerText::initObjectFailed, E_FAIL),
     objectOnlyTeardown},
    {"ProviderCountZero", [](FakeWorld& w) { w.server.providerCount = 0; }, false, "",
     std::string(ServerText::noTcpIpProvider) + Printed(ServerText::initObjectFailed, E_FAIL), objectOnlyTeardown},
    // Without the buffer the second call still goes out, and DirectPlay
    // asks for the buffer again.
    {"ProviderBufferAllocationFails", [](FakeWorld&) {}, true, "",
     Printed(ServerText::providerSecondCallFailed, DPNERR_BUFFERTOOSMALL) + ServerText::noTcpIpProvider +
         Printed(ServerText::initObjectFailed, E_FAIL),
     objectOnlyTeardown},
    {"DeviceAddressCreationFails", [](FakeWorld& w) { w.addressCreation = E_OUTOFMEMORY; }, false, "",
     Printed(ServerText::addressCreationFailed, E_OUTOFMEMORY) +
         Printed(ServerText::deviceAddressFailed, E_OUTOFMEMORY),
     objectOnlyTeardown},
    {"SetSpFails", [](FakeWorld& w) { w.addresses = {{.name = "device", .setSp = DPNERR_INVALIDDEVICEADDRESS}}; },
     false, "",
     Printed(ServerText::setSpFailed, DPNERR_INVALIDDEVICEADDRESS) +
         Printed(ServerText::deviceAddressFailed, DPNERR_INVALIDDEVICEADDRESS),
     fullTeardown},
    // Reported before the user is asked for a name.
    {"SetServerInfoFails", [](FakeWorld& w) { w.server.setServerInfo = E_UNEXPECTED; }, false, "chat\n",
     Printed(ServerText::setServerInfoFailed, E_UNEXPECTED) + Printed(ServerText::hostSessionFailed, E_UNEXPECTED),
     fullTeardown},
    {"HostFails", [](FakeWorld& w) { w.server.host = DPNERR_INVALIDDEVICEADDRESS; }, false, "chat\n",
     ServerText::sessionNamePrompt + Printed(ServerText::hostFailed, DPNERR_INVALIDDEVICEADDRESS) +
         Printed(ServerText::hostSessionFailed, DPNERR_INVALIDDEVICEADDRESS),
     fullTeardown},
    // The input ends where the name should come: taken as a cancel.
    {"InputEndsBeforeSessionName", [](FakeWorld&) {}, false, " \n\n",
     ServerText::sessionNamePrompt + Printed(ServerText::hostFailed, DPNERR_USERCANCEL) +
         Printed(ServerText::hostSessionFailed, DPNERR_USERCANCEL),
     fullTeardown},
    {"SendToFails", [](FakeWorld& w) { w.server.sendTo = E_OUTOFMEMORY; }, false, "chat\n2\nhello\n1\n",
     Started() + ServerText::sendPrompt + Printed(ServerText::sendFailed, E_OUTOFMEMORY) +
         Printed(SharedText::sendMessageFailed, E_OUTOFMEMORY),
     fullTeardown},
    // Choosing 1 right after the start ends the session at once.
    {"LeaveRightAway", [](FakeWorld&) {}, false, "chat\n1\n", Started(), fullTeardown},
};

class ServerDriver : public testing::TestWithParam<DriverCase> {
protected:
    FakeWorld world;
};

TEST_P(ServerDriver, PrintsItsTextsThenTheSummaryAndTearsDownWhatExists)
{
    const DriverCase& c = GetParam();
    world.addresses = {{.name = "device"}};
    c.script(world);

    ScopedConsole console(c.input);
    int exitCode;
    {
        ScopedFailingAllocations failing(c.failAllocation ? 1 : 0);
        exitCode = RunServer();
    }

    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(console.Output(), c.output);
    EXPECT_EQ(Events().Of(teardownMethods), c.teardown);
    EXPECT_THAT(world.ReferenceProblems(), IsEmpty());
    EXPECT_EQ(serverObject, nullptr);
    EXPECT_EQ(deviceAddress, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, ServerDriver, testing::ValuesIn(driverCases),
                         CaseName<DriverCase>);

TEST(ServerDriverFailures, InitializeFailingSkipsTheProviderCheck)
{
    FakeWorld world;
    world.server.initialize = E_OUTOFMEMORY;
    ScopedConsole console("");
    RunServer();
    EXPECT_THAT(world.Server()->EnumServiceProvidersCalls(), IsEmpty());
    EXPECT_THAT(world.Server()->CloseCalls(), ElementsAre(0u));
}

TEST(ServerDriverFailures, ProviderBufferAllocationFailingSendsTheSecondCallWithoutBuffer)
{
    FakeWorld world;
    ScopedConsole console("");
    {
        ScopedFailingAllocations failing(1);
        RunServer();
        EXPECT_EQ(ScopedFailingAllocations::Pending(), 0);
    }
    const auto calls = world.Server()->EnumServiceProvidersCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].bufferNull);
}

// A whole good session: what each call hands to DirectPlay.
class ServerSession : public testing::Test {
protected:
    void Run(const char* input)
    {
        world.addresses = {{.name = "device"}};
        world.server.providerBufferSize = 3 * sizeof(DPN_SERVICE_PROVIDER_INFO);
        ScopedConsole console(input);
        RunServer();
        output = console.Output();
    }

    FakeWorld world;
    std::string output;
};

TEST_F(ServerSession, InitialisesWithItsHandlerAndChecksTheTcpIpProvider)
{
    Run("chat\n1\n");
    const auto* server = world.Server();

    const auto init = server->InitializeCalls();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].context, nullptr);
    EXPECT_EQ(init[0].handler, &OnServerMessage);
    EXPECT_EQ(init[0].flags, 0u);

    const auto enumCalls = server->EnumServiceProvidersCalls();
    ASSERT_EQ(enumCalls.size(), 2u);
    for (const auto& call : enumCalls) {
        EXPECT_FALSE(call.providerNull);
        EXPECT_EQ(call.provider, CLSID_DP8SP_TCPIP);
        EXPECT_TRUE(call.applicationNull);
        EXPECT_FALSE(call.countNull);
        EXPECT_EQ(call.flags, 0u);
    }
    EXPECT_TRUE(enumCalls[0].bufferNull);
    EXPECT_EQ(enumCalls[0].sizeIn, 0u);
    EXPECT_FALSE(enumCalls[1].bufferNull);
    EXPECT_EQ(enumCalls[1].sizeIn, 3 * sizeof(DPN_SERVICE_PROVIDER_INFO));

    // The device address gets the provider and nothing else.
    const auto* device = world.Address("device");
    EXPECT_THAT(device->SetSpCalls(), ElementsAre(CLSID_DP8SP_TCPIP));
    EXPECT_THAT(device->AddComponentCalls(), IsEmpty());
}

TEST_F(ServerSession, NamesItselfAndHostsAClientServerSessionOnTheDevice)
{
    Run("chat\n1\n");
    const auto* server = world.Server();

    const auto info = server->SetServerInfoCalls();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].info.dwSize, sizeof(DPN_PLAYER_INFO));
    EXPECT_EQ(info[0].info.dwInfoFlags, DWORD{DPNINFO_NAME});
    EXPECT_EQ(info[0].name, u"Server");
    EXPECT_EQ(info[0].info.pvData, nullptr);
    EXPECT_EQ(info[0].info.dwDataSize, 0u);
    EXPECT_EQ(info[0].info.dwPlayerFlags, 0u);
    EXPECT_EQ(info[0].context, nullptr);
    EXPECT_EQ(info[0].handle, nullptr);
    EXPECT_EQ(info[0].flags, DWORD{DPNSETSERVERINFO_SYNC});

    const auto host = server->HostCalls();
    ASSERT_EQ(host.size(), 1u);
    const DPN_APPLICATION_DESC& desc = host[0].desc;
    EXPECT_EQ(desc.dwSize, sizeof(DPN_APPLICATION_DESC));
    EXPECT_EQ(desc.dwFlags, DWORD{DPNSESSION_CLIENT_SERVER});
    EXPECT_EQ(desc.guidInstance, GUID_NULL);
    EXPECT_EQ(desc.guidApplication, ChatApplicationGuid);
    EXPECT_EQ(desc.dwMaxPlayers, 0u);
    EXPECT_EQ(desc.dwCurrentPlayers, 0u);
    EXPECT_EQ(desc.pwszPassword, nullptr);
    EXPECT_EQ(desc.pvReservedData, nullptr);
    EXPECT_EQ(desc.dwReservedDataSize, 0u);
    EXPECT_EQ(desc.pvApplicationReservedData, nullptr);
    EXPECT_EQ(desc.dwApplicationReservedDataSize, 0u);
    EXPECT_EQ(host[0].sessionName, u"chat");
    EXPECT_EQ(host[0].deviceCount, 1u);
    ASSERT_EQ(host[0].devices.size(), 1u);
    EXPECT_EQ(world.NameOf(host[0].devices[0]), "device");
    EXPECT_EQ(host[0].security, nullptr);
    EXPECT_EQ(host[0].credentials, nullptr);
    EXPECT_EQ(host[0].playerContext, nullptr);
    EXPECT_EQ(host[0].flags, 0u);

    EXPECT_THAT(server->CloseCalls(), ElementsAre(0u));
}

struct SessionNameCase {
    const char* name;
    std::string input;
    std::u16string sessionName;
    std::string output;
};

const SessionNameCase sessionNameCases[] = {
    // The rest of the line stays for the menu's number read.
    {"FirstWordOfTheLineThenChoiceFromIt", "alpha 1 beta\n", u"alpha", Started()},
    // A word there is not a number: that line is dropped and the menu shown again.
    {"FirstWordOfTheLineThenAWordAtTheMenu", "alpha beta gamma\n1\n", u"alpha", Started() + ServerText::menu},
    {"BlankLinesBeforeTheName", "\n  \t\nchat\n1\n", u"chat", Started()},
    {"Big5BytesOneUnitEach", "\xB2\xE1\xA4\xD1\n1\n", UnitsOf("\xB2\xE1\xA4\xD1"), Started()},
    {"OverLongNameCutToTheBuffer", std::string(200, 'n') + "\n1\n", std::u16string(127, u'n'), Started()},
};

class ServerSessionName : public ServerSession, public testing::WithParamInterface<SessionNameCase> {};

TEST_P(ServerSessionName, HostsUnderTheFirstWordTyped)
{
    Run(GetParam().input.c_str());
    const auto host = world.Server()->HostCalls();
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].sessionName, GetParam().sessionName);
    EXPECT_EQ(output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Input, ServerSessionName, testing::ValuesIn(sessionNameCases),
                         CaseName<SessionNameCase>);

struct BroadcastCase {
    const char* name;
    std::string word;
    DWORD size;
};

const BroadcastCase broadcastCases[] = {
    {"OneAsciiLetter", "a", 4},
    {"TwoBig5Characters", "\xA4\xA4\xA4\xE5", 10},
};

class ServerBroadcast : public ServerSession, public testing::WithParamInterface<BroadcastCase> {};

TEST_P(ServerBroadcast, SendsTheWordToAllPlayersSynchronouslyWithoutLoopback)
{
    Run(("chat\n2\n" + GetParam().word + "\n1\n").c_str());

    const auto sends = world.Server()->SendToCalls();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].player, DPNID_ALL_PLAYERS_GROUP);
    EXPECT_EQ(sends[0].count, 1u);
    EXPECT_THAT(sends[0].sizes, ElementsAre(GetParam().size));
    ASSERT_EQ(sends[0].buffers.size(), 1u);
    const std::string sent(sends[0].buffers[0].begin(), sends[0].buffers[0].end());
    EXPECT_EQ(sent, PayloadOf(GetParam().word));
    EXPECT_EQ(sends[0].timeout, 0u);
    EXPECT_EQ(sends[0].context, nullptr);
    EXPECT_EQ(sends[0].handle, nullptr);
    EXPECT_EQ(sends[0].flags, DWORD{DPNSEND_SYNC | DPNSEND_NOLOOPBACK});
    EXPECT_EQ(output, Started() + ServerText::sendPrompt + ServerText::menu);
}

INSTANTIATE_TEST_SUITE_P(Words, ServerBroadcast, testing::ValuesIn(broadcastCases),
                         CaseName<BroadcastCase>);

// A client's word arriving while the session stands is printed with the
// host's own prefix, amid the dialogue.
TEST_F(ServerSession, PrintsAWordReceivedWhileHosting)
{
    std::string word = PayloadOf("hi");
    world.server.afterCall = [&](std::string_view method) {
        if (method == "Host") {
            DPNMSG_RECEIVE receive = {};
            receive.dwSize = sizeof receive;
            receive.pReceiveData = reinterpret_cast<BYTE*>(word.data());
            receive.dwReceiveDataSize = static_cast<DWORD>(word.size());
            EXPECT_EQ(world.Server()->Deliver(DPN_MSGID_RECEIVE, &receive), S_OK);
        }
    };
    Run("chat\n1\n");
    EXPECT_EQ(output, ServerText::sessionNamePrompt + WithWord(ServerText::receivedWord, "hi") +
                          ServerText::hostWaiting + ServerText::menu);
}

// Everything but a received word is answered S_OK unread: that is what
// answers enumeration queries and admits clients.
TEST(ServerHandler, AnswersEveryOtherMessageWithOkAndPrintsNothing)
{
    ScopedConsole console("");
    DPNMSG_ENUM_HOSTS_QUERY query = {};
    DPNMSG_INDICATE_CONNECT connect = {};
    DPNMSG_CREATE_PLAYER create = {};
    DPNMSG_DESTROY_PLAYER destroy = {};
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_ENUM_HOSTS_QUERY, &query), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_INDICATE_CONNECT, &connect), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_CREATE_PLAYER, &create), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_DESTROY_PLAYER, &destroy), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_TERMINATE_SESSION, nullptr), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, 0x12345678, nullptr), S_OK);
    EXPECT_EQ(console.Output(), "");
}

}  // namespace
