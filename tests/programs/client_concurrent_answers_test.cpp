// Enumeration answers arriving on several DirectPlay threads at once: the
// lookup and the linking are one step under the host-list lock, so no host
// instance is ever recorded twice.
#include "client_program.h"
#include "client_step_fixture.h"
#include "client_texts.h"
#include "program_test_support.h"

#include <chat_fakes/fake_directplay.h>
#include <chat_testing/scoped_console.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using chat::testing::AnswerFrom;
using chat::testing::ClientSteps;
using chat::testing::HostListNames;
using testing::UnorderedElementsAre;

class ClientConcurrentAnswers : public ClientSteps {
protected:
    // Every thread gives the four tries of two hosts; the copy of a sender
    // takes a while, which is where an unguarded lookup would let a second
    // answer of the same host through.
    void SetUp() override
    {
        for (const auto& [host, instance] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                auto answer = AnswerFrom(host, static_cast<std::uint8_t>(instance));
                answer.sender.name = host + std::to_string(attempt);
                answer.sender.duplicateDelay = std::chrono::milliseconds(2);
                world.client.answers.push_back(answer);
            }
        }
        world.client.answerThreads = 8;
        ClientSteps::SetUp();
    }
};

TEST_F(ClientConcurrentAnswers, RecordEachInstanceOnce)
{
    chat::testing::ScopedConsole console("host\n");
    ASSERT_EQ(EnumerateHosts(), S_OK);

    std::vector<char> hosts;
    for (const std::string& name : HostListNames(world)) {
        hosts.push_back(name[0]);
    }
    EXPECT_THAT(hosts, UnorderedElementsAre('a', 'b'));
    int copies = 0;
    for (const std::string& name : world.AddressNames()) {
        copies += name.find(".copy") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(console.Output(), ClientText::hostAddressPrompt);
}

}  // namespace
