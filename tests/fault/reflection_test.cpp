// A local network of three hosts (the layer's own, each in a process of its
// own), an attacker and its victim: a
// discovery query sent to the network's broadcast address with the victim's
// address as its source reaches every host at once. Each may send the
// victim no more than the small retry, so what is reflected stays under
// what the attacker sent; a real client asking at the same broadcast
// address still finds every host in one enumeration.
#include "e2e_support.h"

#include <chat_test_support/lan.h>
#include <wire/wire.h>

#include <sstream>

namespace e2e {
namespace {

const std::string hostilePath = HOSTILE_PEER_PATH;
const std::string probePath = NET_PROBE_PATH;

long Field(const std::string& output, const std::string& name)
{
    std::istringstream words(output);
    std::string word;
    while (words >> word) {
        if (word == name && words >> word) {
            return std::stol(word);
        }
    }
    return -1;
}

class ReflectionTest : public ::testing::Test {
protected:
    static constexpr int hosts = 3;
    static constexpr std::size_t attacker = hosts;
    static constexpr std::size_t victim = hosts + 1;

    void SetUp() override
    {
        if (!MayMakeNetworks()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        std::vector<std::string> names;
        for (std::size_t i = 0; i <= victim; ++i) {
            machines.push_back(std::make_unique<Network>(UniqueName("dp8r")));
            ASSERT_TRUE(machines.back()->Ready());
            names.push_back(machines.back()->Name());
        }
        lan = std::make_unique<chat_test::Lan>(names);
        ASSERT_TRUE(lan->Ready()) << lan->Error();
    }

    void TearDown() override { lan.reset(); }

    std::vector<std::unique_ptr<Network>> machines;
    std::unique_ptr<chat_test::Lan> lan;
};

TEST_F(ReflectionTest, ABroadcastQueryFromAForgedSourceGetsOnlyRetriesAndARealClientStillFindsEveryHost)
{
    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (std::size_t i = 0; i < hosts; ++i) {
        programs.push_back(machines[i]->Start({probePath, "host"}, Console::Pipes));
        ASSERT_TRUE(Sees(*programs.back(), "hosting 2302")) << programs.back()->ErrorOutput();
    }

    constexpr int queries = 10;
    auto caught = machines[victim]->Start({hostilePath, "catch", "40000", "3000"}, Console::Pipes);
    ASSERT_TRUE(Sees(*caught, "catching"));
    auto forged = machines[attacker]->Start({"/usr/bin/env", "HOSTILE_APPLICATION=probe", hostilePath, "forge",
                                             chat_test::Lan::broadcast, "2302", chat_test::Lan::Address(victim),
                                             "40000", std::to_string(queries)},
                                            Console::Pipes);
    ASSERT_TRUE(Sees(*forged, "forged " + std::to_string(queries))) << forged->Output();
    ASSERT_TRUE(Sees(*caught, "caught ", std::chrono::seconds(10)));
    const std::string& got = caught->Output();
    EXPECT_EQ(Field(got, "answers"), 0) << got;
    EXPECT_EQ(Field(got, "retries"), hosts * queries) << got;
    const long sent = queries * static_cast<long>(platform::net::wire::enum_query_size);
    EXPECT_LT(Field(got, "bytes"), sent) << got;
    std::printf("[ figure ] %d forged broadcast queries (%ld bytes) to %d hosts: the victim got %ld bytes, %ld "
                "answers, %ld retries\n",
                queries, sent, hosts, Field(got, "bytes"), Field(got, "answers"), Field(got, "retries"));

    // From the victim's machine, as a real client there would ask.
    auto client = machines[victim]->Start({probePath, "join", chat_test::Lan::broadcast}, Console::Pipes);
    ASSERT_TRUE(Sees(*client, "joined")) << client->Output();
    for (std::size_t i = 0; i < hosts; ++i) {
        EXPECT_NE(client->Output().find("answer " + chat_test::Lan::Address(i) + "\n"), std::string::npos)
            << client->Output();
    }
    ASSERT_TRUE(Types(*client, "quit\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    for (auto& host : programs) {
        ASSERT_TRUE(Types(*host, "quit\n"));
        EXPECT_TRUE(EndsWithZero(*host));
    }
}

}  // namespace
}  // namespace e2e
