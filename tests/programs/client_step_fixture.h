// A joining program stood up to the point where enumeration answers come:
// the client object initialised with its handler, the host-list lock made.
// Teardown goes through the program's own ShutdownClient.
#pragma once

#include "client_program.h"
#include "program_test_support.h"

#include <chat/application.h>

#include <chat_fakes/fake_directplay.h>
#include <chat_fakes/lock_probe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <objbase.h>

namespace chat::testing {

inline fakes::HostAnswer AnswerFrom(const char* sender, std::uint8_t instance)
{
    fakes::HostAnswer answer;
    answer.instance = InstanceGuid(instance);
    answer.sender.name = sender;
    return answer;
}

// The entries of HostList, first to last, by the name of their address.
inline std::vector<std::string> HostListNames(const fakes::FakeWorld& world)
{
    std::vector<std::string> names;
    EnterCriticalSection(&hostListLock);
    for (const HostEntry* entry = HostList; entry != nullptr; entry = entry->next) {
        names.push_back(world.NameOf(entry->hostAddress));
    }
    LeaveCriticalSection(&hostListLock);
    return names;
}

class ClientSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        world.addresses = {{.name = "device"}, {.name = "remote"}};
        ASSERT_EQ(InitClientObject(), S_OK);
        InitializeCriticalSection(&hostListLock);
        hostListLockCreated = true;
        ASSERT_EQ(CreateDeviceAddress(&deviceAddress, clientAddressTexts), S_OK);
    }

    void TearDown() override
    {
        ShutdownClient();
        EXPECT_THAT(world.ReferenceProblems(), ::testing::IsEmpty());
        EXPECT_THAT(fakes::LockProbe::Misuses(), ::testing::IsEmpty());
        EXPECT_EQ(HostList, nullptr);
        CoUninitialize();
    }

    // Gives `answer` to the program's handler as DirectPlay would.
    void Answer(const fakes::HostAnswer& answer) { world.Client()->Answer(answer, ChatApplicationGuid); }

    fakes::FakeWorld world;
};

}  // namespace chat::testing
