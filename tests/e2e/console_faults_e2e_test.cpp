// The programs when their console misbehaves: the reader of their output
// goes away, or an earlier program left the terminal or pipe non-blocking.
// Whatever happens, the program must not lose what it was given or write,
// must not be killed, and must end through its teardown with exit code 0.
#include "e2e_support.h"

namespace e2e {
namespace {

enum class Program { Server, Client };

enum class Fault {
    ReaderGoneAtExit,      // the output's reader has gone before the program writes anything
    ReaderGoneMidSession,  // it goes while the program waits at its menu and words arrive
    NonBlockingInput,      // a terminal left non-blocking: the first read finds nothing yet
    NonBlockingOutputToASlowReader,  // a pipe left non-blocking fills up
};

struct FaultCase {
    const char* name;
    Program program;
    Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The pipe capacity used where the output should fill soon: one page.
constexpr int smallPipe = 4096;
// The programs' own buffer for a pipe or file.
constexpr std::size_t consoleBuffer = 4096;

class ConsoleFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(network.Ready()) << "could not make a network namespace";
        if (GetParam().program == Program::Client) {
            host = StartHost(network, "lobby");
        }
    }

    void TearDown() override
    {
        if (host) {
            ASSERT_TRUE(Types(*host, "1\n"));
            EXPECT_TRUE(EndsWithZero(*host));
        }
    }

    const std::string& Path() const { return GetParam().program == Program::Server ? serverPath : clientPath; }

    // The typed line that takes the program to its menu.
    std::string Joining() const { return GetParam().program == Program::Server ? "lobby\n" : "127.0.0.1\n"; }

    // What the program writes up to its first menu, as written.
    std::string Start() const
    {
        if (GetParam().program == Program::Server) {
            return std::string(ServerText::sessionNamePrompt) + ServerText::hostWaiting + ServerText::menu;
        }
        return std::string(ClientText::hostAddressPrompt) + ClientText::connected + ClientText::menu;
    }

    const char* Menu() const { return GetParam().program == Program::Server ? ServerText::menu : ClientText::menu; }

    Network network;
    std::unique_ptr<ChildProcess> host;  // the client's
};

TEST_P(ConsoleFaultTest, TheProgramGoesOnOrEndsThroughItsTeardownWithZero)
{
    const FaultCase& c = GetParam();
    switch (c.fault) {
    case Fault::ReaderGoneAtExit: {
        auto program = network.Start({Path()}, Console::Pipes);
        ASSERT_TRUE(program->Started()) << program->StartError();
        program->CloseOutput();
        // Everything is still in the program's buffer: the write at exit fails.
        ASSERT_TRUE(Types(*program, Joining() + "1\n"));
        ASSERT_TRUE(program->EndInput());
        EXPECT_TRUE(EndsWithZero(*program));
        break;
    }
    case Fault::ReaderGoneMidSession: {
        auto program = network.Start({Path()}, Console::Pipes);
        ASSERT_TRUE(program->Started()) << program->StartError();
        std::unique_ptr<ChildProcess> client;
        ChildProcess* peer = host.get();
        const ProgramTexts* peerTexts = &hostTexts;
        const char* printed = ClientText::receivedWord;
        std::size_t buffered = Start().size();
        if (c.program == Program::Server) {
            ASSERT_TRUE(Types(*program, Joining()));
            client = StartClient(network, "127.0.0.1");
            ASSERT_FALSE(HasFailure());
            peer = client.get();
            peerTexts = &clientTexts;
            printed = ServerText::receivedWord;
        } else {
            // A word heard by the host shows that the client has joined.
            ASSERT_TRUE(Types(*program, Joining() + "2\nhi\n"));
            ASSERT_TRUE(Sees(*host, Word(ServerText::receivedWord, "hi")));
            buffered += std::string(ClientText::sendPrompt).size() + std::string(ClientText::menu).size();
        }
        program->CloseOutput();
        // The program waits for its user; the words printed meanwhile fill
        // its buffer, and the write of the full buffer fails on a handler's
        // thread. The input stays open: only the failed write can end it.
        // The last word fills the buffer: a host gone before it came would
        // fail the client's send.
        const std::string word(200, 'w');
        const std::size_t each = Filled(printed, word).size();
        const std::size_t words = (consoleBuffer - buffered + each - 1) / each;
        for (std::size_t i = 0; i < words; ++i) {
            ASSERT_TRUE(SendsWord(*peer, *peerTexts, word)) << "word " << i;
        }
        EXPECT_TRUE(EndsWithZero(*program));
        if (client) {
            ASSERT_TRUE(Sees(*client, Shown(ClientText::sessionEnded)));
            ASSERT_TRUE(Types(*client, "1\n"));
            EXPECT_TRUE(EndsWithZero(*client));
        }
        break;
    }
    case Fault::NonBlockingInput: {
        auto program = network.Start({Path()}, Console::Terminal, {.nonBlocking = true});
        ASSERT_TRUE(program->Started()) << program->StartError();
        const std::string prompt =
            c.program == Program::Server ? ServerText::sessionNamePrompt : ClientText::hostAddressPrompt;
        ASSERT_TRUE(Sees(*program, Shown(prompt)));
        // Typing only once the program waits: its read found nothing first.
        ASSERT_TRUE(program->WaitUntilAsleep()) << Printable(program->Output());
        ASSERT_TRUE(Types(*program, Joining()));
        ASSERT_TRUE(Sees(*program, Shown(Menu())));
        ASSERT_TRUE(Types(*program, "1\n"));
        EXPECT_TRUE(EndsWithZero(*program));
        EXPECT_TRUE(Showed(*program, Shown(Start())));
        break;
    }
    case Fault::NonBlockingOutputToASlowReader: {
        auto program = network.Start({Path()}, Console::Pipes, {.nonBlocking = true, .outputPipeSize = smallPipe});
        ASSERT_TRUE(program->Started()) << program->StartError();
        program->HoldOutput(true);
        // Each pass shows the menu again: several pipes' worth of text.
        constexpr int passes = 500;
        std::string typed = Joining();
        std::string expected = Start();
        for (int i = 0; i < passes; ++i) {
            typed += "3\n";
            expected += Menu();
        }
        ASSERT_TRUE(Types(*program, typed + "1\n"));
        // The pipe is full and the program has more to write.
        ASSERT_TRUE(program->WaitForUnreadOutput(smallPipe));
        ASSERT_TRUE(program->WaitUntilAsleep());
        program->HoldOutput(false);
        EXPECT_TRUE(EndsWithZero(*program));
        EXPECT_TRUE(Showed(*program, expected));
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(EachProgram, ConsoleFaultTest,
    ::testing::Values(FaultCase{"ServerReaderGoneAtExit", Program::Server, Fault::ReaderGoneAtExit},
        FaultCase{"ServerReaderGoneMidSession", Program::Server, Fault::ReaderGoneMidSession},
        FaultCase{"ServerNonBlockingInput", Program::Server, Fault::NonBlockingInput},
        FaultCase{"ServerNonBlockingOutputToASlowReader", Program::Server, Fault::NonBlockingOutputToASlowReader},
        FaultCase{"ClientReaderGoneAtExit", Program::Client, Fault::ReaderGoneAtExit},
        FaultCase{"ClientReaderGoneMidSession", Program::Client, Fault::ReaderGoneMidSession},
        FaultCase{"ClientNonBlockingInput", Program::Client, Fault::NonBlockingInput},
        FaultCase{"ClientNonBlockingOutputToASlowReader", Program::Client, Fault::NonBlockingOutputToASlowReader}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e
