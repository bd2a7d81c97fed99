// The real host program against a peer that breaks the sealing or joins
// for a session it could not read: each attack ends only the attacker's
// connection, while an honest client beside it stays joined and hears what
// the host's user types, and the host still takes joins. The host's drop
// counters are its process's own; tests/dplay/hostile_input_test.cpp checks
// each attack's counted reason with the host in the test's process.
#include "e2e_support.h"

namespace e2e {
namespace {

const std::string hostilePath = HOSTILE_PEER_PATH;

class SealingAbuseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!network.Own()) {
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        }
        ASSERT_TRUE(network.Ready());
    }

    Network network;
};

TEST_F(SealingAbuseTest, EachBrokenSealOrForeignJoinEndsOnlyItsOwnConnection)
{
    auto host = StartHost(network, "room");
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());

    struct Attack {
        const char* how;       // the hostile peer's name for it
        const char* heard;     // a genuine word sent ahead of the attack, if any
        const char* told = "";  // what the host's refusal said, if any
    };
    // A first message that does not open is refused with a code of its own.
    const char* not_host = "refused 80158530\n";
    const Attack attacks[] = {
        {"tampered", nullptr},  {"replayed", "a word to send twice"},
        {"swapped", nullptr},   {"truncated", nullptr},
        {"plain", nullptr},     {"zero-key", nullptr, not_host},
        {"stale-key", nullptr, not_host}, {"old-version", nullptr},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.how);
        auto attacker = network.Start({hostilePath, "attack", "2302", a.how}, Console::Pipes);
        ASSERT_TRUE(attacker->Started()) << attacker->StartError();
        EXPECT_TRUE(attacker->WaitForExit().exited);
        EXPECT_EQ(attacker->Output(), std::string(a.told) + "ended\n");
        if (a.heard != nullptr) {
            EXPECT_TRUE(Sees(*host, Word(ServerText::receivedWord, a.heard)));
        }
        const std::string word = std::string("after-") + a.how;
        ASSERT_TRUE(SendsWord(*host, hostTexts, word));
        ASSERT_TRUE(Sees(*client, Word(ClientText::receivedWord, word)));
    }
    // The honest client is heard as well, and a new join gets in.
    ASSERT_TRUE(SendsWord(*client, clientTexts, "still-here"));
    EXPECT_TRUE(Sees(*host, Word(ServerText::receivedWord, "still-here")));
    auto join = network.Start({hostilePath, "join", "2302"}, Console::Pipes);
    EXPECT_TRUE(Sees(*join, "joined ")) << join->Output();
    EXPECT_TRUE(join->WaitForExit().exited);

    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

// An eavesdropper's recording of a real join and its word, sent again 20
// times paced as a live peer and 20 times at once: the host replies to
// each with a fresh key, ends each at its confirmation, and its console
// shows the word only the once it was really said.
TEST_F(SealingAbuseTest, ARecordedJoinReplayedNeverReachesTheConsole)
{
    auto host = StartHost(network, "room");
    auto client = StartClient(network, "127.0.0.1");
    ASSERT_FALSE(HasFailure());
    auto replayer = network.Start({hostilePath, "replay", "2302", "20", "recorded-word"}, Console::Pipes);
    ASSERT_TRUE(replayer->Started()) << replayer->StartError();
    EXPECT_TRUE(replayer->WaitForExit().exited);
    EXPECT_EQ(replayer->Output(), "replays 40 ended 40 replies 20\n");
    // Everything the replays sent has been judged once a word sent after
    // them has come through.
    ASSERT_TRUE(SendsWord(*client, clientTexts, "after-replays"));
    ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "after-replays")));
    const std::string shown = host->Output();
    const std::string recorded = Word(ServerText::receivedWord, "recorded-word");
    std::size_t times = 0;
    for (auto at = shown.find(recorded); at != std::string::npos; at = shown.find(recorded, at + 1)) {
        ++times;
    }
    EXPECT_EQ(times, 1u) << Printable(shown);

    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
}

}  // namespace
}  // namespace e2e
