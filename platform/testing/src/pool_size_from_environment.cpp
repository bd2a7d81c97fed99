// Linked into every test program: CHAT_TEST_NETWORK_THREADS fixes the size
// of the network pool, so that the suite can be run at any size whatever
// the machine it runs on. The programs themselves never read it.
#include "net/io_engine.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

const bool sized = [] {
    const char* text = std::getenv("CHAT_TEST_NETWORK_THREADS");
    unsigned threads = 0;
    if (text != nullptr && std::from_chars(text, text + std::strlen(text), threads).ec == std::errc()) {
        platform::net::set_io_thread_count(threads);
    }
    return true;
}();

}  // namespace
