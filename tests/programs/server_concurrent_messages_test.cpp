// Words from several clients at the same moment: the handler runs on several
// threads at once and each text comes out whole with its own prefix.
#include "program_test_support.h"
#include "server_program.h"
#include "server_texts.h"

#include <chat_testing/scoped_console.h>

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using chat::testing::PayloadOf;
using chat::testing::WithWord;

// Each thread sends words made of its own letter, so a text mixed from two threads, or a lost one,
// shows in the output.
TEST(ServerConcurrentMessages, PrintEveryWordWholeWithItsOwnPrefix)
{
    constexpr int clients = 4;
    constexpr int wordsEach = 50;
    chat::testing::ScopedConsole console("");

    // Holds every thread until all four have built their message, so that the handler calls
    // overlap.
    std::latch start(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            // 40 letters make 82 bytes: two for each letter and two for the closing zero unit.
            std::string word = PayloadOf(std::string(40, static_cast<char>('a' + c)));
            DPNMSG_RECEIVE receive = {};
            receive.dwSize = sizeof receive;
            receive.pReceiveData = reinterpret_cast<BYTE*>(word.data());
            receive.dwReceiveDataSize = static_cast<DWORD>(word.size());
            start.arrive_and_wait();
            for (int i = 0; i < wordsEach; ++i) {
                EXPECT_EQ(OnServerMessage(nullptr, DPN_MSGID_RECEIVE, &receive), S_OK);
            }
        });
    }
    // Output is read only after every thread has ended, so no text is still being written.
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Cut the output into texts at each prefix; every piece is one whole text.
    const std::string output = console.Output();
    const std::string format = ServerText::receivedWord;
    const std::string prefix = format.substr(0, format.find("%S"));
    int counts[clients] = {};
    std::size_t at = 0;
    while (at < output.size()) {
        // Fatal on purpose: the letter's position is only known when the piece starts with the
        // prefix.
        ASSERT_EQ(output.compare(at, prefix.size(), prefix), 0) << "at byte " << at;
        const std::size_t next = output.find(prefix, at + prefix.size());
        // The last piece has no prefix after it and runs to the end of the output.
        const std::string text = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const char letter = text[prefix.size()];
        ASSERT_GE(letter, 'a');
        ASSERT_LT(letter, 'a' + clients);
        // Compares the entire piece, so stray or missing characters after the first letter fail
        // too.
        EXPECT_EQ(text, WithWord(ServerText::receivedWord, std::string(40, letter)));
        ++counts[letter - 'a'];
        at = next == std::string::npos ? output.size() : next;
    }
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ(counts[c], wordsEach) << "client " << c;
    }
}

}  // namespace
