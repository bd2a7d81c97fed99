// The host program run in-process against fake DirectPlay objects: every
// step's failure with its own text, the driver's summary and the teardown,
// and the arguments each call hands to DirectPlay.
#include "program_test_support.h"
#include "recorded_calls.h"
#include "server_program.h"
#include "server_texts.h"

#include <chat/application.h>
#include <chat/shared_texts.h>
#include <chat_fakes/failing_allocations.h>
#include <chat_fakes/fake_directplay.h>
#include <chat_testing/scoped_console.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace {

using chat::fakes::Events;
using chat::fakes::FakeWorld;
using chat::fakes::ScopedFailingAllocations;
using chat::testing::CaseName;
using chat::testing::Fields;
using chat::testing::PayloadOf;
using chat::testing::Printed;
using chat::testing::RecordedAll;
using chat::testing::ScopedConsole;
using chat::testing::UnitsOf;
using chat::testing::WithWord;
using testing::ElementsAre;
using testing::IsEmpty;

using Strings = std::vector<std::string>;

// Cases show as their names in test listings.
template <class Case>
    requires requires(const Case& c) { c.name; }
// The constraint keeps this to types with a `name` member; other types keep GoogleTest's own
// printing.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The filter for the event log: the teardown lists below hold only these two methods, in the order
// they were called.
const std::vector<std::string_view> teardownMethods = {"Close", "Release"};
// Order matters in the comparison: the session is closed first, then the device address is
// released, and the server object goes last.
const Strings fullTeardown = {"server.Close", "device.Release", "server.Release"};
// For runs that fail before a device address exists.
const Strings objectOnlyTeardown = {"server.Close", "server.Release"};

// The output of a start that succeeds and shows the menu once. Cases that return to the menu add a
// further ServerText::menu.
std::string Started()
{
    return std::string(ServerText::sessionNamePrompt) + ServerText::hostWaiting + ServerText::menu;
}

// One run of the program with a prepared failure. The output is compared whole, so a text printed
// twice, left out or out of order fails the case.
struct DriverCase {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and can act only on the world they
    // are given.
    void (*script)(FakeWorld&);
    bool failAllocation;  // the first non-throwing allocation fails
    const char* input;
    std::string output;
    Strings teardown;
};

// Most failures print twice with the same code: the step's own text, then the driver's summary.
// The provider check differs: whatever code its calls return, even S_OK from the first, the
// summary carries E_FAIL. Failures up to the creation of the device address use the shorter
// teardown; once that address exists, as when SetSP fails, it must be released too.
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

// The world is a member, so each case starts with new fakes.
class ServerDriver : public testing::TestWithParam<DriverCase> {
protected:
    FakeWorld world;
};

TEST_P(ServerDriver, PrintsItsTextsThenTheSummaryAndTearsDownWhatExists)
{
    const DriverCase& c = GetParam();
    // Set before the script runs, so that a script can replace the address with a failing one, as
    // SetSpFails does.
    world.addresses = {{.name = "device"}};
    c.script(world);

    ScopedConsole console(c.input);
    int exitCode;
    {
        // The block limits the failure to RunServer; the comparisons below make allocations of
        // their own. A count of 0 is passed for cases that want no failure.
        ScopedFailingAllocations failing(c.failAllocation ? 1 : 0);
        exitCode = RunServer();
    }

    // The exit code is 0 in the failing cases as well, so failures can be told only by the printed
    // text.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(console.Output(), c.output);
    EXPECT_EQ(Events().Of(teardownMethods), c.teardown);
    EXPECT_THAT(world.ReferenceProblems(), IsEmpty());
    // Both pointers are globals shared by all cases in the process; one left set would carry over
    // into the next run.
    EXPECT_EQ(serverObject, nullptr);
    EXPECT_EQ(deviceAddress, nullptr);
}

// The `name` fields become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, ServerDriver, testing::ValuesIn(driverCases),
                         CaseName<DriverCase>);

TEST(ServerDriverFailures, InitializeFailingSkipsTheProviderCheck)
{
    FakeWorld world;
    world.server.initialize = E_OUTOFMEMORY;
    ScopedConsole console("");
    RunServer();
    EXPECT_THAT(world.Server()->EnumServiceProvidersCalls(), IsEmpty());
    // Exactly one Close, with flags of zero, is expected even though Initialize failed.
    EXPECT_THAT(world.Server()->CloseCalls(), ElementsAre(0u));
}

TEST(ServerDriverFailures, ProviderBufferAllocationFailingSendsTheSecondCallWithoutBuffer)
{
    FakeWorld world;
    ScopedConsole console("");
    {
        ScopedFailingAllocations failing(1);
        RunServer();
        // Zero pending shows that the planned failure was used up; otherwise the test could pass
        // without any allocation having failed.
        EXPECT_EQ(ScopedFailingAllocations::Pending(), 0);
    }
    const auto calls = world.Server()->EnumServiceProvidersCalls();
    // Fatal, because the next line reads the second element.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].bufferNull);
}

// A whole good session: what each call hands to DirectPlay.
class ServerSession : public testing::Test {
protected:
    // Runs the program once on the given input. The console exists only inside this method, so its
    // output is copied to the member for the tests to read afterwards.
    void Run(const char* input)
    {
        world.addresses = {{.name = "device"}};
        // The size the fake asks for. AsksForTheTcpIpProviderTwice expects this same value in the
        // second call, so the two must be changed together.
        world.server.providerBufferSize = 3 * sizeof(DPN_SERVICE_PROVIDER_INFO);
        ScopedConsole console(input);
        RunServer();
        output = console.Output();
    }

    FakeWorld world;
    std::string output;
};

// What each call of a whole session hands to DirectPlay: the arguments and
// fields a row lists, and every other one zero or null.
struct CallCase {
    const char* name;
    // Takes the calls of one kind out of the world after the run and describes them; like the
    // scripts above, it is a function pointer and captures nothing.
    std::vector<Fields> (*recorded)(const FakeWorld&);
    std::vector<Fields> expected;
};

std::vector<CallCase> CallCases()
{
    // Shared by three expected lists. The appenders change the object they are called on, so rows
    // that need more fields start from a copy, Fields(provider).
    const Fields provider = Fields().Guid("provider", CLSID_DP8SP_TCPIP);
    return {
        {"InitialisesWithItsHandler", [](const FakeWorld& w) { return RecordedAll(w.Server()->InitializeCalls()); },
         {Fields().Handler("handler", &OnServerMessage)}},
        // The size first, then the list into a buffer of that size.
        {"AsksForTheTcpIpProviderTwice",
         [](const FakeWorld& w) { return RecordedAll(w.Server()->EnumServiceProvidersCalls()); },
         {Fields(provider).Given("count", true),
          Fields(provider)
              .Given("buffer", true)
              .Number("size", 3 * sizeof(DPN_SERVICE_PROVIDER_INFO))
              .Given("count", true)}},
        {"GivesTheDeviceAddressTheProviderAlone",
         [](const FakeWorld& w) {
             // Puts the provider settings and the added components into one list. As only the
             // provider is expected, a component such as a port added to the address would make
             // the list longer and fail the row.
             const auto* device = w.Address("device");
             std::vector<Fields> calls;
             for (const GUID& sp : device->SetSpCalls()) {
                 calls.push_back(Fields().Guid("provider", sp));
             }
             for (const Fields& added : RecordedAll(device->AddComponentCalls())) {
                 calls.push_back(added);
             }
             return calls;
         },
         {provider}},
        {"NamesItselfServerSynchronously",
         [](const FakeWorld& w) { return RecordedAll(w.Server()->SetServerInfoCalls()); },
         {Fields()
              .Number("info.dwSize", sizeof(DPN_PLAYER_INFO))
              .Flags("info.dwInfoFlags", DPNINFO_NAME)
              .Units("info.pwszName", u"Server")
              .Flags("flags", DPNSETSERVERINFO_SYNC)}},
        {"HostsAClientServerSessionOfTheChatUnderTheNameTypedOnTheDevice",
         [](const FakeWorld& w) { return RecordedAll(w, w.Server()->HostCalls()); },
         {Fields()
              .Number("desc.dwSize", sizeof(DPN_APPLICATION_DESC))
              .Flags("desc.dwFlags", DPNSESSION_CLIENT_SERVER)
              .Guid("desc.guidApplication", ChatApplicationGuid)
              .Units("desc.pwszSessionName", u"chat")
              .Text("devices", "device")
              .Number("deviceCount", 1)}},
        {"ClosesOnce",
         [](const FakeWorld& w) {
             // A close with zero flags gives an empty Fields, which still counts as an element.
             // The expected list of one empty entry therefore means one call without flags, not no
             // call.
             std::vector<Fields> calls;
             for (const DWORD flags : w.Server()->CloseCalls()) {
                 calls.push_back(Fields().Flags("flags", flags));
             }
             return calls;
         },
         {Fields()}},
    };
}

// Joins the parameter to the plain fixture, so that ServerSession itself stays usable with TEST_F.
class ServerCalls : public ServerSession, public testing::WithParamInterface<CallCase> {};

TEST_P(ServerCalls, HandDirectPlayOnlyWhatTheyMean)
{
    // The shortest good session: "chat" names it and 1 at the menu ends it.
    Run("chat\n1\n");
    // Vector equality also checks the number and order of the calls, so an extra call fails even
    // if its arguments are right.
    EXPECT_EQ(GetParam().recorded(world), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Session, ServerCalls, testing::ValuesIn(CallCases()), CaseName<CallCase>);

struct SessionNameCase {
    const char* name;
    std::string input;
    std::u16string sessionName;
    std::string output;
};

// The expected output shows how much of the input each read takes. After "alpha beta gamma" the
// menu comes back only once, so the two leftover words are dropped together. Of 200 letters 127
// are kept, and the other 73 do not reach the menu, or it would be shown a second time.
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
    // Passed as a C string, so a zero byte in a case's input would end it there.
    Run(GetParam().input.c_str());
    const auto host = world.Server()->HostCalls();
    // Fatal, since host[0] is read next.
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].sessionName, GetParam().sessionName);
    EXPECT_EQ(output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Input, ServerSessionName, testing::ValuesIn(sessionNameCases),
                         CaseName<SessionNameCase>);

// The size is in bytes: one 16-bit unit for each byte typed, plus a zero unit. "a" gives (1 + 1) *
// 2 = 4, and two Big5 characters of two bytes each give (4 + 1) * 2 = 10. Written as plain
// numbers, the sizes also check PayloadOf.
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
    // Names the session, chooses 2 to send, types the word, then chooses 1 to leave.
    Run(("chat\n2\n" + GetParam().word + "\n1\n").c_str());

    // Exactly one send. Timeout, context and handle are not listed, so they must be zero or null.
    EXPECT_THAT(RecordedAll(world.Server()->SendToCalls()),
                ElementsAre(Fields()
                                .Number("player", DPNID_ALL_PLAYERS_GROUP)
                                .Number("size", GetParam().size)
                                .Bytes("buffer", PayloadOf(GetParam().word))
                                .Number("count", 1)
                                .Flags("flags", DPNSEND_SYNC | DPNSEND_NOLOOPBACK)));
    // The second menu is the one shown after the send; the sent word itself is not echoed.
    EXPECT_EQ(output, Started() + ServerText::sendPrompt + ServerText::menu);
}

INSTANTIATE_TEST_SUITE_P(Words, ServerBroadcast, testing::ValuesIn(broadcastCases),
                         CaseName<BroadcastCase>);

// A client's word arriving while the session stands is printed with the
// host's own prefix, amid the dialogue.
TEST_F(ServerSession, PrintsAWordReceivedWhileHosting)
{
    // Lives outside the callback, which refers to it, and so lasts for the whole run.
    std::string word = PayloadOf("hi");
    // The fake calls this after a method returns its result, and the message is delivered from
    // within that call. That fixes the word's place in the output: after the name prompt and
    // before the text that follows a successful Host.
    world.server.afterCall = [&](std::string_view method) {
        // Host is called once in this session, so the word is delivered once.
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
    // The structures stay zeroed, with even dwSize unset, because the answer must not depend on
    // what they hold.
    DPNMSG_ENUM_HOSTS_QUERY query = {};
    DPNMSG_INDICATE_CONNECT connect = {};
    DPNMSG_CREATE_PLAYER create = {};
    DPNMSG_DESTROY_PLAYER destroy = {};
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_ENUM_HOSTS_QUERY, &query), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_INDICATE_CONNECT, &connect), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_CREATE_PLAYER, &create), S_OK);
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_DESTROY_PLAYER, &destroy), S_OK);
    // No message data at all: reading through the pointer here would crash the test.
    EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_TERMINATE_SESSION, nullptr), S_OK);
    // An id outside the named ones above gets the same answer, again with null data.
    EXPECT_EQ(OnServerMessage(nullptr, 0x12345678, nullptr), S_OK);
    EXPECT_EQ(console.Output(), "");
}

}  // namespace
