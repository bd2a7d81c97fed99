// The installed commands as a new user runs them: dp8chat-server and
// dp8chat-client from the directory DP8CHAT_INSTALLED_BIN names, on UTF-8
// terminals, so each runs its program through luit. Skipped unless that
// directory is given (scripts/check-package gives it after installing the
// package).
#include "e2e_support.h"

#include <cstdlib>

namespace e2e {
namespace {

class InstalledTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* installed = std::getenv("DP8CHAT_INSTALLED_BIN");
        if (installed == nullptr || *installed == '\0') {
            GTEST_SKIP() << "DP8CHAT_INSTALLED_BIN names no installed commands";
        }
        if (!network.Own()) {
            GTEST_SKIP() << "needs a network namespace of its own (root)";
        }
        ASSERT_TRUE(network.Ready());
        bin = installed;
    }

    std::unique_ptr<ChildProcess> Start(const std::string& command)
    {
        auto program = network.Start({"/usr/bin/env", "LANG=C.UTF-8", "LC_ALL=", bin + "/" + command});
        EXPECT_TRUE(program->Started()) << program->StartError();
        return program;
    }

    Network network;
    std::string bin;
};

TEST_F(InstalledTest, HostAndClientChatThroughLuitAndLeave)
{
    // Typed in UTF-8; the programs see and send Big5.
    const std::string hello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
    const std::string helloBig5 = "\xA7\x41\xA6\x6E";
    const std::string back = "\xE5\x9B\x9E";  // 回
    const std::string backBig5 = "\xA6\x5E";

    auto host = Start("dp8chat-server");
    ASSERT_TRUE(Sees(*host, OnTerminal(ServerText::sessionNamePrompt)));
    ASSERT_TRUE(Types(*host, "lobby\n"));
    ASSERT_TRUE(Sees(*host, OnTerminal(ServerText::hostWaiting) + OnTerminal(ServerText::menu)));

    auto client = Start("dp8chat-client");
    ASSERT_TRUE(Sees(*client, OnTerminal(ClientText::hostAddressPrompt)));
    ASSERT_TRUE(Types(*client, "127.0.0.1\n"));
    ASSERT_TRUE(Sees(*client, OnTerminal(ClientText::connected) + OnTerminal(ClientText::menu)));

    // Chinese typed on one side reaches the other as the same characters:
    // luit made Big5 of it there and UTF-8 again here.
    ASSERT_TRUE(Types(*client, "2\n"));
    ASSERT_TRUE(Sees(*client, OnTerminal(ClientText::sendPrompt)));
    ASSERT_TRUE(Types(*client, hello + "\n"));
    ASSERT_TRUE(Sees(*client, OnTerminal(ClientText::menu)));
    ASSERT_TRUE(Sees(*host, OnTerminal(Filled(ServerText::receivedWord, helloBig5))));

    ASSERT_TRUE(Types(*host, "2\n"));
    ASSERT_TRUE(Sees(*host, OnTerminal(ServerText::sendPrompt)));
    ASSERT_TRUE(Types(*host, back + "\n"));
    ASSERT_TRUE(Sees(*host, OnTerminal(ServerText::menu)));
    ASSERT_TRUE(Sees(*client, OnTerminal(Filled(ClientText::receivedWord, backBig5))));

    ASSERT_TRUE(Types(*host, "1\n"));
    EXPECT_TRUE(EndsWithZero(*host));
    ASSERT_TRUE(Sees(*client, OnTerminal(ClientText::sessionEnded)));
    ASSERT_TRUE(Types(*client, "1\n"));
    EXPECT_TRUE(EndsWithZero(*client));
}

}  // namespace
}  // namespace e2e
