// The joining program run in-process against fake DirectPlay objects: every
// step's failure with its own text, the driver's summary and the teardown
// (host list and lock included), the host-list rules, and the arguments
// each call hands to DirectPlay.
#include "client_program.h"
#include "client_step_fixture.h"
#include "client_texts.h"
#include "program_test_support.h"
#include "recorded_calls.h"

#include <chat/application.h>
#include <chat/shared_texts.h>
#include <chat_fakes/failing_allocations.h>
#include <chat_fakes/fake_directplay.h>
#include <chat_fakes/lock_probe.h>
#include <chat_testing/scoped_console.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using chat::fakes::AnswerDescription;
using chat::fakes::Events;
using chat::fakes::FakeWorld;
using chat::fakes::HostAnswer;
using chat::fakes::LockProbe;
using chat::fakes::ResultSequence;
using chat::fakes::ScopedFailingAllocations;
using chat::testing::AnswerFrom;
using chat::testing::ClientSteps;
using chat::testing::HostListNames;
using chat::testing::InstanceGuid;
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
// Lookup finds this through the case types, which live in the same unnamed namespace; the
// constraint leaves types without a name to the default printing.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The methods compared at the end of a driver run. The expected lists begin at client.Close, so
// the lock taken earlier while connecting does not show up in them.
const std::vector<std::string_view> teardownMethods = {"Close", "Release", "Enter", "Leave", "Delete"};

// Builds the expected order: the client is closed before the list is touched, the entries go under
// the lock, and the lock is deleted last. Entries are given in list order, newest first.
// Teardown({"hostB.copy", "hostA.copy"}, true, true) gives nine events: Close, Enter, two entry
// releases, Leave, device, remote, the client's Release and Delete. An empty list still enters and
// leaves the lock.
Strings Teardown(const Strings& entries, bool device, bool remote)
{
    Strings events = {"client.Close", "lock.Enter"};
    for (const std::string& entry : entries) {
        events.push_back(entry + ".Release");
    }
    events.push_back("lock.Leave");
    if (device) {
        events.push_back("device.Release");
    }
    if (remote) {
        events.push_back("remote.Release");
    }
    events.push_back("client.Release");
    events.push_back("lock.Delete");
    return events;
}

// For runs that fail before the host-list lock exists: no lock event may appear. It has to stay
// above driverCases, whose initializer copies it.
const Strings objectOnlyTeardown = {"client.Close", "client.Release"};

std::string Asked() { return ClientText::hostAddressPrompt; }

// The output of a session up to its first menu. A choice that brings the menu back needs another
// ClientText::menu appended by the case.
std::string Connected() { return Asked() + ClientText::connected + ClientText::menu; }

// The handler keeps a copy of the sender's address, so this host shows up in the list and the
// teardown as hostA.copy.
void OneHost(FakeWorld& w) { w.client.answers = {AnswerFrom("hostA", 1)}; }

struct DriverCase {
    const char* name;
    // Runs after the two addresses have been named, so a script may change addresses[0], the
    // device, and addresses[1], the remote host.
    void (*script)(FakeWorld&);
    // In a run of the program that first allocation is the provider buffer; the second provider
    // call then reports DPNERR_BUFFERTOOSMALL.
    bool failAllocation;  // the first non-throwing allocation fails
    const char* input;
    std::string output;
    // Empty when the client object itself could not be created: there is nothing to close or
    // release.
    Strings teardown;
    bool lockCreated;
};

// The rows follow the order of the program's steps. A failure is printed by the step and again by
// each caller up to the driver, innermost first: RemoteSetSpFails gives the prompt, then the texts
// for the provider, the host address and the enumeration, all with E_UNEXPECTED. The provider rows
// are different: their summary carries E_FAIL whatever the call returned, and even S_OK from the
// first call counts as a failure, since a size query is meant to end with a buffer that is too
// small.
const DriverCase driverCases[] = {
    {"ObjectCreationFails", [](FakeWorld& w) { w.clientCreation = REGDB_E_CLASSNOTREG; }, false, "",
     Printed(ClientText::creationFailed, REGDB_E_CLASSNOTREG) + Printed(ClientText::initObjectFailed, REGDB_E_CLASSNOTREG),
     {}, false},
    {"InitializeFails", [](FakeWorld& w) { w.client.initialize = E_OUTOFMEMORY; }, false, "",
     Printed(ClientText::initializeFailed, E_OUTOFMEMORY) + Printed(ClientText::initObjectFailed, E_OUTOFMEMORY),
     objectOnlyTeardown, false},
    // No TCP/IP provider: the first call ends with an error, and the
    // no-provider text has no line feed of its own.
    {"NoTcpIpProvider", [](FakeWorld& w) { w.client.providerFirstCall = E_UNEXPECTED; }, false, "",
     Printed(ClientText::providerFirstCallFailed, E_UNEXPECTED) + ClientText::noTcpIpProvider +
         Printed(ClientText::initObjectFailed, E_FAIL),
     objectOnlyTeardown, false},
    {"ProviderFirstCallSucceedsOutright", [](FakeWorld& w) { w.client.providerFirstCall = S_OK; }, false, "",
     Printed(ClientText::providerFirstCallFailed, S_OK) + ClientText::noTcpIpProvider +
         Printed(ClientText::initObjectFailed, E_FAIL),
     objectOnlyTeardown, false},
    {"ProviderSecondCallFails", [](FakeWorld& w) { w.client.providerSecondCall = E_OUTOFMEMORY; }, false, "",
     Printed(ClientText::providerSecondCallFailed, E_OUTOFMEMORY) + ClientText::noTcpIpProvider +
         Printed(ClientText::initObjectFailed, E_FAIL),
     objectOnlyTeardown, false},
    {"ProviderCountZero", [](FakeWorld& w) { w.client.providerCount = 0; }, false, "",
     std::string(ClientText::noTcpIpProvider) + Printed(ClientText::initObjectFailed, E_FAIL), objectOnlyTeardown,
     false},
    {"ProviderBufferAllocationFails", [](FakeWorld&) {}, true, "",
     Printed(ClientText::providerSecondCallFailed, DPNERR_BUFFERTOOSMALL) + ClientText::noTcpIpProvider +
         Printed(ClientText::initObjectFailed, E_FAIL),
     objectOnlyTeardown, false},
    {"DeviceAddressCreationFails", [](FakeWorld& w) { w.addressCreation = E_OUTOFMEMORY; }, false, "",
     Printed(ClientText::addressCreationFailed, E_OUTOFMEMORY) +
         Printed(ClientText::deviceAddressFailed, E_OUTOFMEMORY),
     Teardown({}, false, false), true},
    {"DeviceSetSpFails", [](FakeWorld& w) { w.addresses[0].setSp = DPNERR_INVALIDDEVICEADDRESS; }, false, "",
     Printed(ClientText::setSpFailed, DPNERR_INVALIDDEVICEADDRESS) +
         Printed(ClientText::deviceAddressFailed, DPNERR_INVALIDDEVICEADDRESS),
     Teardown({}, true, false), true},
    // The input ends where the host should come: taken as a cancel, and no
    // address is made.
    {"InputEndsBeforeRemoteHost", OneHost, false, "\n \n",
     Asked() + Printed(ClientText::hostAddressFailed, DPNERR_USERCANCEL) +
         Printed(ClientText::enumerateHostsFailed, DPNERR_USERCANCEL),
     Teardown({}, true, false), true},
    {"RemoteAddressCreationFails", [](FakeWorld& w) { w.addressCreation = ResultSequence::First({S_OK}, E_OUTOFMEMORY); }, false,
     "host\n",
     Asked() + Printed(ClientText::remoteAddressCreationFailed, E_OUTOFMEMORY) +
         Printed(ClientText::hostAddressFailed, E_OUTOFMEMORY) +
         Printed(ClientText::enumerateHostsFailed, E_OUTOFMEMORY),
     Teardown({}, true, false), true},
    {"RemoteSetSpFails", [](FakeWorld& w) { w.addresses[1].setSp = E_UNEXPECTED; }, false, "host\n",
     Asked() + Printed(ClientText::remoteSetSpFailed, E_UNEXPECTED) + Printed(ClientText::hostAddressFailed, E_UNEXPECTED) +
         Printed(ClientText::enumerateHostsFailed, E_UNEXPECTED),
     Teardown({}, true, true), true},
    {"AddComponentFails", [](FakeWorld& w) { w.addresses[1].addComponent = DPNERR_INVALIDHOSTADDRESS; }, false,
     "host\n",
     Asked() + Printed(ClientText::remoteHostnameFailed, DPNERR_INVALIDHOSTADDRESS) +
         Printed(ClientText::hostAddressFailed, DPNERR_INVALIDHOSTADDRESS) +
         Printed(ClientText::enumerateHostsFailed, DPNERR_INVALIDHOSTADDRESS),
     Teardown({}, true, true), true},
    {"EnumHostsFails", [](FakeWorld& w) { w.client.enumHosts = DPNERR_INVALIDHOSTADDRESS; }, false, "host\n",
     Asked() + Printed(ClientText::enumHostsFailed, DPNERR_INVALIDHOSTADDRESS) +
         Printed(ClientText::enumerateHostsFailed, DPNERR_INVALIDHOSTADDRESS),
     Teardown({}, true, true), true},
    // EnumHosts ends well but nobody answered: the empty list fails the
    // connection with E_FAIL and Connect is not called.
    {"NoHostAnswered", [](FakeWorld&) {}, false, "host\n",
     Asked() + Printed(ClientText::noHostFound, E_FAIL) + Printed(ClientText::connectToHostFailed, E_FAIL),
     Teardown({}, true, true), true},
    {"DuplicateOfTheHostFails", [](FakeWorld& w) {
         OneHost(w);
         // Makes copies of the sender fail to duplicate, not the sender itself. The handler's own
         // copy succeeds and enters the list; the second copy, made for connecting, fails. So the
         // no-host text comes with E_OUTOFMEMORY although the list holds hostA.copy, which the
         // teardown must release.
         w.client.answers[0].sender.copiesDuplicate = E_OUTOFMEMORY;
     }, false, "host\n",
     Asked() + Printed(ClientText::noHostFound, E_OUTOFMEMORY) + Printed(ClientText::connectToHostFailed, E_OUTOFMEMORY),
     Teardown({"hostA.copy"}, true, true), true},
    // Only the newest host is tried; every entry is released at teardown.
    {"ConnectFails", [](FakeWorld& w) {
         // hostB answers last and so stands at the head of the list, which is why the teardown
         // releases it first.
         w.client.answers = {AnswerFrom("hostA", 1), AnswerFrom("hostB", 2)};
         w.client.connect = E_UNEXPECTED;
     }, false, "host\n",
     Asked() + Printed(ClientText::connectFailed, E_UNEXPECTED) + Printed(ClientText::connectToHostFailed, E_UNEXPECTED),
     Teardown({"hostB.copy", "hostA.copy"}, true, true), true},
    {"SendFails", [](FakeWorld& w) {
         OneHost(w);
         // The menu is not printed again after the failure: a failed send ends the loop, so the
         // input needs no closing choice to leave.
         w.client.send = E_OUTOFMEMORY;
     }, false, "host\n2\nhello\n",
     Connected() + ClientText::sendPrompt + Printed(ClientText::sendFailed, E_OUTOFMEMORY) +
         Printed(SharedText::sendMessageFailed, E_OUTOFMEMORY),
     Teardown({"hostA.copy"}, true, true), true},
    {"LeaveRightAway", OneHost, false, "host\n1\n", Connected(), Teardown({"hostA.copy"}, true, true), true},
};

class ClientDriver : public testing::TestWithParam<DriverCase> {
protected:
    FakeWorld world;
};

TEST_P(ClientDriver, PrintsItsTextsThenTheSummaryAndTearsDownWhatExists)
{
    const DriverCase& c = GetParam();
    // Names go to addresses in the order the program creates them, device first. This must come
    // before the script, since assigning the list afterwards would wipe out the results a script
    // has set on it.
    world.addresses = {{.name = "device"}, {.name = "remote"}};
    c.script(world);

    ScopedConsole console(c.input);
    int exitCode;
    {
        // The inner block ends the failing of allocations as soon as the program returns, before
        // the checks below run. A count of 0 fails none.
        ScopedFailingAllocations failing(c.failAllocation ? 1 : 0);
        exitCode = RunClient();
    }

    // The exit code is 0 for every row, failed ones included; a failure shows only in the printed
    // text.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(console.Output(), c.output);
    EXPECT_EQ(Events().Of(teardownMethods, "client.Close"), c.teardown);
    // Together with the event order above, this catches an object released too often or not at
    // all.
    EXPECT_THAT(world.ReferenceProblems(), IsEmpty());
    // A lock never created is never entered or deleted.
    EXPECT_THAT(LockProbe::Misuses(), IsEmpty());
    EXPECT_EQ(LockProbe::Counts().initialized, c.lockCreated ? 1 : 0);
    EXPECT_EQ(LockProbe::Counts().deleted, c.lockCreated ? 1 : 0);
    // The program runs inside the test process, so its globals outlive the call. Each must be back
    // at its empty state, or the next run would start with stale pointers or a lock flag that is
    // wrong.
    EXPECT_FALSE(hostListLockCreated);
    EXPECT_EQ(HostList, nullptr);
    EXPECT_EQ(clientObject, nullptr);
    EXPECT_EQ(deviceAddress, nullptr);
    EXPECT_EQ(remoteAddress, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientDriver, testing::ValuesIn(driverCases),
                         CaseName<DriverCase>);

TEST(ClientDriverFailures, InputEndingBeforeTheHostMakesNoRemoteAddress)
{
    FakeWorld world;
    // One name is enough, as one address is all the program may create here.
    world.addresses = {{.name = "device"}};
    ScopedConsole console("");
    RunClient();
    EXPECT_THAT(world.AddressNames(), ElementsAre("device"));
    EXPECT_THAT(world.Client()->EnumHostsCalls(), IsEmpty());
}

TEST(ClientDriverFailures, EmptyHostListNeverCallsConnect)
{
    // The fake world starts with no answers, so the enumeration succeeds and leaves the list
    // empty; the typed host is needed to get that far.
    FakeWorld world;
    ScopedConsole console("host\n");
    RunClient();
    EXPECT_THAT(world.Client()->ConnectCalls(), IsEmpty());
}

// A whole good session: what each call hands to DirectPlay.
class ClientSession : public testing::Test {
protected:
    // Runs the program from start to end. Tests set up world before calling this and look at the
    // recorded calls afterwards, when the program has already torn itself down.
    void Run(const std::string& input)
    {
        world.addresses = {{.name = "device"}, {.name = "remote"}};
        // A test that sets its own answers keeps them. Because an empty list is filled in, a
        // session without any host cannot be run through this fixture.
        if (world.client.answers.empty()) {
            world.client.answers = {AnswerFrom("hostA", 1)};
        }
        ScopedConsole console(input);
        RunClient();
        // Read while the console still exists; it ends with this function.
        output = console.Output();
    }

    FakeWorld world;
    std::string output;
};

// What each call of a whole session hands to DirectPlay: the arguments and
// fields a row lists, and every other one zero or null.
struct CallCase {
    const char* name;
    std::vector<Fields> (*recorded)(const FakeWorld&);
    // One row for each recorded call, so a call too many or too few fails the comparison as well.
    std::vector<Fields> expected;
};

std::vector<CallCase> CallCases()
{
    // These two are shared beginnings. A case copies one and adds its own fields to the copy, so
    // the shared one stays unchanged.
    const Fields provider = Fields().Guid("provider", CLSID_DP8SP_TCPIP);
    const Fields chatApplication =
        Fields().Number("desc.dwSize", sizeof(DPN_APPLICATION_DESC)).Guid("desc.guidApplication", ChatApplicationGuid);
    // In the rows that name an address, each ".copy" stands for one Duplicate: hostA.copy is the
    // list's entry, and hostA.copy.copy is the one made from it for the Connect call.
    return {
        {"InitialisesWithItsHandler", [](const FakeWorld& w) { return RecordedAll(w.Client()->InitializeCalls()); },
         {Fields().Handler("handler", &OnClientMessage)}},
        // The size first, then the list into a buffer of that size.
        {"AsksForTheTcpIpProviderTwice",
         [](const FakeWorld& w) { return RecordedAll(w.Client()->EnumServiceProvidersCalls()); },
         {Fields(provider).Given("count", true),
          Fields(provider)
              .Given("buffer", true)
              .Number("size", sizeof(DPN_SERVICE_PROVIDER_INFO))
              .Given("count", true)}},
        {"GivesTheDeviceAddressTheProviderAlone",
         [](const FakeWorld& w) {
             // Lists the provider settings first and the added components after them. The expected
             // row holds the provider alone, so any component on the device address, a port for
             // example, breaks the comparison.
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
        // Four rounds at the default interval and time-out.
        {"EnumeratesTheApplicationAtTheRemoteHostSynchronously",
         [](const FakeWorld& w) { return RecordedAll(w, w.Client()->EnumHostsCalls()); },
         {Fields(chatApplication)
              .Text("host", "remote")
              .Text("device", "device")
              .Number("enumCount", 4)
              .Flags("flags", DPNENUMHOSTS_SYNC)}},
        {"ConnectsSynchronouslyToACopyOfTheHostsAddressUnderTheLock",
         [](const FakeWorld& w) { return RecordedAll(w, w.Client()->ConnectCalls()); },
         {Fields(chatApplication)
              .Text("host", "hostA.copy.copy")
              .Text("device", "device")
              .Flags("flags", DPNCONNECT_SYNC)
              .Given("lockHeld", true)}},
    };
}

class ClientCalls : public ClientSession, public testing::WithParamInterface<CallCase> {};

TEST_P(ClientCalls, HandDirectPlayOnlyWhatTheyMean)
{
    // The shortest complete session: name the host, connect, leave. Every row runs it anew and
    // looks at one method's calls.
    Run("host\n1\n");
    EXPECT_EQ(GetParam().recorded(world), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Session, ClientCalls, testing::ValuesIn(CallCases()), CaseName<CallCase>);

// The connection goes through a copy of the newest entry's address, made and
// released by the connecting step, with the host list locked throughout.
TEST_F(ClientSession, ConnectsToTheNewestHostThroughACopyOfItsAddress)
{
    world.client.answers = {AnswerFrom("hostA", 1), AnswerFrom("hostB", 2)};
    Run("host\n1\n");
    const auto calls = world.Client()->ConnectCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The first copy was made when hostB answered, the second by the connecting step.
    EXPECT_EQ(world.NameOf(calls[0].host), "hostB.copy.copy");

    const Strings events = Events().Of({"Enter", "Duplicate", "Connect", "Leave", "Release"});
    const auto connect = std::find(events.begin(), events.end(), "client.Connect");
    // The slice below reaches two events back and three forward. A missing Connect leaves the
    // iterator at the end, which the second assertion catches before any iterator leaves its
    // range.
    ASSERT_GE(connect - events.begin(), 2);
    ASSERT_GE(events.end() - connect, 3);
    // Five neighbouring events: the lock is entered before the entry's address is duplicated and
    // left only after Connect has returned. The temporary copy is released after that, while the
    // entry's own hostB.copy stays in the list.
    EXPECT_EQ(Strings(connect - 2, connect + 3),
              (Strings{"lock.Enter", "hostB.copy.Duplicate", "client.Connect", "lock.Leave", "hostB.copy.copy.Release"}));
}

TEST_F(ClientSession, SendsTheWordToTheServerSynchronouslyWithoutLoopback)
{
    // Four typed bytes at one two-byte unit each make 8, and one more unit brings the size to the
    // 10 expected below.
    Run("host\n2\n\xA4\xA4\xA4\xE5\n1\n");
    EXPECT_THAT(RecordedAll(world.Client()->SendCalls()),
                ElementsAre(Fields()
                                .Number("size", 10)
                                .Bytes("buffer", PayloadOf("\xA4\xA4\xA4\xE5"))
                                .Number("count", 1)
                                .Flags("flags", DPNSEND_SYNC | DPNSEND_NOLOOPBACK)));
    // After a send that succeeds the menu comes back, and the 1 that follows leaves without
    // printing more.
    EXPECT_EQ(output, Connected() + ClientText::sendPrompt + ClientText::menu);
}

struct HostTextCase {
    const char* name;
    std::string typed;
    std::string stored;  // the bytes that reach the address, one unit each
};

// The last row types 200 characters and keeps 127. The 73 left over must not be taken as menu
// choices, which the output check of the test would show.
const HostTextCase hostTextCases[] = {
    {"Name", "chat-host.example", "chat-host.example"},
    // No port is added to a numeric address.
    {"NumericAddress", "192.0.2.7", "192.0.2.7"},
    {"Big5Bytes", "\xA5\x44\xBE\xF7", "\xA5\x44\xBE\xF7"},
    {"OverLongCutToTheBuffer", std::string(200, 'h'), std::string(127, 'h')},
};

class ClientHostText : public ClientSession, public testing::WithParamInterface<HostTextCase> {};

TEST_P(ClientHostText, NamesTheRemoteHostAsTyped)
{
    Run(GetParam().typed + "\n1\n");
    // The second address created, named in Run.
    const auto* remote = world.Address("remote");
    EXPECT_THAT(remote->SetSpCalls(), ElementsAre(CLSID_DP8SP_TCPIP));
    const auto components = remote->AddComponentCalls();
    // Exactly one component: this guards the index below and also shows that no port was added.
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].name, u"hostname");
    EXPECT_EQ(components[0].type, DWORD{DPNA_DATATYPE_STRING});
    // Both sides are compared as raw bytes, so the length of the component's data counts as well
    // as its content.
    const std::string units = PayloadOf(GetParam().stored);
    EXPECT_EQ(std::string(components[0].data.begin(), components[0].data.end()), units);
    // Holds the menu exactly once: the line typed for the host was used up whole, and the next one
    // was read as the choice to leave.
    EXPECT_EQ(output, Connected());
}

INSTANTIATE_TEST_SUITE_P(Input, ClientHostText, testing::ValuesIn(hostTextCases),
                         CaseName<HostTextCase>);

// The host ends its session while the menu runs: only the notice, once; the
// menu goes on until the user leaves or the next send fails.
struct EndedSessionCase {
    const char* name;
    const char* input;
    std::string output;
};

// The notice stands between the send prompt and the next menu because it arrives during the send.
// In the second row nothing follows the failed send's two texts: the loop has ended without asking
// again.
const EndedSessionCase endedSessionCases[] = {
    {"ThenLeave", "host\n2\nhi\n1\n", Connected() + ClientText::sendPrompt + ClientText::sessionEnded + ClientText::menu},
    {"ThenSendFails", "host\n2\nhi\n2\nyo\n1\n",
     Connected() + ClientText::sendPrompt + ClientText::sessionEnded + ClientText::menu + ClientText::sendPrompt +
         Printed(ClientText::sendFailed, DPNERR_CONNECTIONLOST) +
         Printed(SharedText::sendMessageFailed, DPNERR_CONNECTIONLOST)},
};

class ClientEndedSession : public ClientSession, public testing::WithParamInterface<EndedSessionCase> {};

TEST_P(ClientEndedSession, PrintsTheNoticeAndKeepsTheMenu)
{
    // The first send succeeds; every later one reports the lost connection.
    world.client.send = ResultSequence::First({S_OK}, DPNERR_CONNECTIONLOST);
    // Must be set before Run, which plays the whole session. It delivers the message from inside
    // the program's first send, so the place of the notice in the output does not depend on
    // timing.
    world.client.afterCall = [this](std::string_view method) {
        // The count ties the message to the first send. Without it, a second send could deliver
        // the message again and print the notice twice.
        if (method == "Send" && world.Client()->SendCalls().size() == 1) {
            DPNMSG_TERMINATE_SESSION terminate = {};
            terminate.dwSize = sizeof terminate;
            terminate.hResultCode = DPNERR_HOSTTERMINATEDSESSION;
            EXPECT_EQ(world.Client()->Deliver(DPN_MSGID_TERMINATE_SESSION, &terminate), S_OK);
        }
    };
    Run(GetParam().input);
    EXPECT_EQ(output, GetParam().output);
    EXPECT_THAT(world.ReferenceProblems(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Menu, ClientEndedSession, testing::ValuesIn(endedSessionCases),
                         CaseName<EndedSessionCase>);

// Calls the handler directly, without a fake world and with a null context, so nothing it does for
// these messages may depend on either.
TEST(ClientHandler, PrintsReceivedWordsAndTheEndOfTheSessionAndAnswersOkToAll)
{
    ScopedConsole console("");
    // Not const, as the message structure wants a writable pointer, and kept in a variable because
    // the message only points at these bytes.
    std::string word = PayloadOf("\xA6\x6E");
    DPNMSG_RECEIVE receive = {};
    receive.pReceiveData = reinterpret_cast<BYTE*>(word.data());
    receive.dwReceiveDataSize = static_cast<DWORD>(word.size());
    DPNMSG_TERMINATE_SESSION terminate = {};
    DPNMSG_CREATE_PLAYER create = {};

    EXPECT_EQ(OnClientMessage(nullptr, DPN_MSGID_RECEIVE, &receive), S_OK);
    EXPECT_EQ(OnClientMessage(nullptr, DPN_MSGID_TERMINATE_SESSION, &terminate), S_OK);
    EXPECT_EQ(OnClientMessage(nullptr, DPN_MSGID_CREATE_PLAYER, &create), S_OK);
    // A message the handler does not know, with no data behind it: it must answer S_OK without
    // looking at the pointer.
    EXPECT_EQ(OnClientMessage(nullptr, 0x12345678, nullptr), S_OK);
    // Only two of the four messages print, so the player message and the unknown one must stay
    // silent.
    EXPECT_EQ(console.Output(), WithWord(ClientText::receivedWord, "\xA6\x6E") + ClientText::sessionEnded);
}

// The host list.

using ClientHostList = ClientSteps;

// Which answers make a new entry, and where: a host is its instance, all of
// it, whichever address it answers from; the newest host comes first.
struct HostListCase {
    const char* name;
    std::vector<HostAnswer> answers;
    // Names of the copies the list holds, from its head on.
    Strings expected;
};

// For instances that AnswerFrom cannot make from its single number: the whole GUID is replaced,
// the rest of the answer stays as usual.
HostAnswer WithInstance(const char* sender, GUID instance)
{
    HostAnswer answer = AnswerFrom(sender, 1);
    answer.instance = instance;
    return answer;
}

std::vector<HostListCase> HostListCases()
{
    // Each differs from `known` in one field only, and from one another in two.
    const GUID known = InstanceGuid(1);
    // Works on a fresh copy of known each time, so no change carries over into the next row.
    auto changed = [&](void (*change)(GUID&)) {
        GUID g = known;
        change(g);
        return g;
    };
    // The GUID row changes both the first and the last byte of Data4 and the top bit of Data1, so
    // a comparison that stops short would merge two hosts. In the last row a1 and b1 are recorded,
    // a2 is known, c1 goes to the front and b2 is known: c1, b1, a1. The known ones do not move
    // up.
    return {
        {"OneHostAnsweringEveryTryIsOneEntry",
         {AnswerFrom("try0", 1), AnswerFrom("try1", 1), AnswerFrom("try2", 1), AnswerFrom("try3", 1)},
         {"try0.copy"}},
        {"AnInstanceDifferingInAnyOneFieldIsAnotherHost",
         {WithInstance("known", known), WithInstance("data1", changed([](GUID& g) { g.Data1 ^= 0x80000000u; })),
          WithInstance("data2", changed([](GUID& g) { g.Data2 ^= 1; })),
          WithInstance("data3", changed([](GUID& g) { g.Data3 ^= 0x0100; })),
          WithInstance("data4first", changed([](GUID& g) { g.Data4[0] ^= 1; })),
          WithInstance("data4last", changed([](GUID& g) { g.Data4[7] ^= 0x80; }))},
         {"data4last.copy", "data4first.copy", "data3.copy", "data2.copy", "data1.copy", "known.copy"}},
        {"TheNewestHostComesFirstAndKnownOnesKeepTheirPlace",
         {AnswerFrom("a1", 1), AnswerFrom("b1", 2), AnswerFrom("a2", 1), AnswerFrom("c1", 3), AnswerFrom("b2", 2)},
         {"c1.copy", "b1.copy", "a1.copy"}},
    };
}

class ClientHostListCases : public ClientSteps, public testing::WithParamInterface<HostListCase> {};

TEST_P(ClientHostListCases, KeepOneEntryPerInstanceNewestFirst)
{
    // Delivered one after another, in the order of the row, which decides who counts as newest.
    for (const HostAnswer& answer : GetParam().answers) {
        Answer(answer);
    }
    EXPECT_EQ(HostListNames(world), GetParam().expected);
    // A known host's address is not even copied again.
    for (const HostAnswer& answer : GetParam().answers) {
        const std::string copy = answer.sender.name + ".copy";
        // Only senders left out of the expected list are checked. Their count of 0 shows that the
        // lookup comes before the copying; in the first row that holds for try1, try2 and try3.
        if (std::find(GetParam().expected.begin(), GetParam().expected.end(), copy) == GetParam().expected.end()) {
            EXPECT_EQ(world.Address(answer.sender.name)->DuplicateCalls(), 0) << answer.sender.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostList, ClientHostListCases, testing::ValuesIn(HostListCases()), CaseName<HostListCase>);

TEST_F(ClientHostList, KeepsACopyOfTheAnswerWithItsPointersCleared)
{
    HostAnswer answer = AnswerFrom("a1", 7);
    answer.claimedSize = 0;  // not trusted: the whole structure is copied anyway
    Answer(answer);

    ASSERT_NE(HostList, nullptr);
    // Asserted, not merely expected, since the comparison below reads through the pointer.
    ASSERT_NE(HostList->appDesc, nullptr);
    // What the answer held besides its pointers and the sizes of what they
    // pointed at.
    EXPECT_EQ(Fields().Description("desc", *HostList->appDesc),
              Fields()
                  .Flags("desc.dwFlags", AnswerDescription::flags)
                  .Guid("desc.guidInstance", InstanceGuid(7))
                  .Guid("desc.guidApplication", ChatApplicationGuid)
                  .Number("desc.dwMaxPlayers", AnswerDescription::maxPlayers)
                  .Number("desc.dwCurrentPlayers", AnswerDescription::currentPlayers));

    // The entry owns a duplicate, not the sender DirectPlay lent it.
    EXPECT_EQ(world.NameOf(HostList->hostAddress), "a1.copy");
    // The lent sender is fully released once the answer has been delivered, so a reference kept by
    // the handler would show here.
    EXPECT_EQ(world.Address("a1")->References(), 0);
}

TEST_F(ClientHostList, DropsAnAnswerWhoseAddressCannotBeCopiedSilently)
{
    chat::testing::ScopedConsole console("");
    HostAnswer failing = AnswerFrom("a1", 1);
    // Fails the handler's own copy, unlike copiesDuplicate, which lets that one succeed and fails
    // the next.
    failing.sender.duplicate = E_OUTOFMEMORY;
    Answer(failing);
    // The dropped answer must leave nothing in the list; otherwise its instance would count as
    // known and the second answer below would be turned away.
    EXPECT_EQ(HostList, nullptr);

    // The same host answering again is still recorded.
    Answer(AnswerFrom("a2", 1));
    EXPECT_THAT(HostListNames(world), ElementsAre("a2.copy"));
    EXPECT_EQ(console.Output(), "");
    // Covers the dropped answer too: the failure is not handed back to DirectPlay.
    for (const auto& call : world.Client()->HandlerCalls()) {
        EXPECT_EQ(call.result, S_OK);
    }
}

struct AllocationCase {
    const char* name;
    int skip;  // allocations that succeed before the failing one
    // The two rows pin down the order of the steps: the entry is allocated first, then the address
    // is copied, then the description is allocated. A failure at the entry comes before any copy,
    // one at the description after it.
    int duplicates;
};

const AllocationCase allocationCases[] = {
    {"Entry", 0, 0},
    {"DescriptionCopy", 1, 1},
};

class HostListAllocation : public ClientSteps, public testing::WithParamInterface<AllocationCase> {};

TEST_P(HostListAllocation, FailingDropsTheAnswerAndKeepsNothingOfIt)
{
    chat::testing::ScopedConsole console("");
    {
        // One failure, after as many successes as the row says.
        ScopedFailingAllocations failing(1, GetParam().skip);
        Answer(AnswerFrom("a1", 1));
        // Shows that the failure was really used up, so the empty list below comes from the
        // allocation this row means to fail.
        EXPECT_EQ(ScopedFailingAllocations::Pending(), 0);
    }
    EXPECT_EQ(HostList, nullptr);
    EXPECT_EQ(world.Address("a1")->DuplicateCalls(), GetParam().duplicates);
    EXPECT_EQ(console.Output(), "");
    // The copy exists only in the DescriptionCopy row; there it was already made when the
    // allocation failed, so the handler has to release it.
    if (const auto* copy = world.Address("a1.copy")) {
        EXPECT_EQ(copy->References(), 0);
    }

    // The same instance again, now with allocations working: the dropped answer must not have left
    // its host marked as known.
    Answer(AnswerFrom("a2", 1));
    EXPECT_THAT(HostListNames(world), ElementsAre("a2.copy"));
}

INSTANTIATE_TEST_SUITE_P(Allocations, HostListAllocation, testing::ValuesIn(allocationCases),
                         CaseName<AllocationCase>);

TEST_F(ClientHostList, TeardownReleasesEveryEntryAfterClose)
{
    Answer(AnswerFrom("a1", 1));
    Answer(AnswerFrom("b1", 2));
    Answer(AnswerFrom("c1", 3));
    // Called directly, without the driver. The device address exists here but no remote one, since
    // no host was asked for, so the expected events have no remote.Release.
    ShutdownClient();
    // Entries recorded as a1, b1, c1 are released from the head of the list, so the newest goes
    // first, all of them within one locking.
    EXPECT_EQ(Events().Of({"Close", "Release", "Enter", "Leave", "Delete"}, "client.Close"),
              (Strings{"client.Close", "lock.Enter", "c1.copy.Release", "b1.copy.Release", "a1.copy.Release",
                       "lock.Leave", "device.Release", "client.Release", "lock.Delete"}));
}

}  // namespace
