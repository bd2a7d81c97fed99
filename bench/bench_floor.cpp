// The least a broadcast host can do: accept a connection, take its join
// request and answer it, then on command write one data frame to every
// connection with plain send(), from as many threads as our network pool
// has. Nothing else: no session, no timers, no reading after the greeting.
// The frames come from the codec, so a receiver that joins our host by hand
// joins this one with the same request and gets the same frames, unsealed:
// the floor is what sending costs without the sealing.
//
//   bench_floor <port>
//
// The commands and output of `bench_host ours`: "hosting <port>" at the
// start; bcast <count> <interval-ms> prints "sent <seq> <ns>" with the time
// taken just before each broadcast, then "bcast done"; "players" prints the
// connections greeted; quit.
#include "bench_support.h"
#include "wire/wire.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

namespace wire = platform::net::wire;

std::mutex lock;
std::vector<int> greeted;

void Report(const std::string& line)
{
    const std::string text = line + "\n";
    if (write(STDOUT_FILENO, text.data(), text.size()) < 0) {
        std::_Exit(1);
    }
}

void AcceptAndGreet(int listener)
{
    const std::size_t requestSize = wire::make_frame(wire::ConnectRequest{}).size;
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<std::byte> request(requestSize);
        if (recv(fd, request.data(), requestSize, MSG_WAITALL) != static_cast<ssize_t>(requestSize)) {
            close(fd);
            continue;
        }
        std::lock_guard hold(lock);
        // Player ids as a host hands them out: the host is 1.
        const auto id = static_cast<std::uint32_t>(greeted.size() + 2);
        const wire::Frame accept = wire::make_frame(wire::ConnectAccept{id, 1, wire::Guid{}});
        if (send(fd, accept.bytes.get(), accept.size, MSG_NOSIGNAL) == static_cast<ssize_t>(accept.size)) {
            greeted.push_back(fd);
        } else {
            close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_floor <port>\n");
        return 2;
    }
    // Sized as net::io_thread_count sizes our pool: one per core, 2 to 8.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, SOMAXCONN) != 0) {
        Report("failed bind");
        return 1;
    }
    for (unsigned t = 0; t < threads; ++t) {
        std::thread(AcceptAndGreet, listener).detach();
    }

    // The calling thread writes its share while the others write theirs, as
    // our host's broadcast does; it waits for all of them.
    std::condition_variable wake;
    std::condition_variable finished;
    std::uint64_t round = 0;
    unsigned busy = 0;
    wire::Frame frame;
    std::vector<int> targets;
    auto writeShare = [&](unsigned share) {
        for (std::size_t i = share; i < targets.size(); i += threads) {
            send(targets[i], frame.bytes.get(), frame.size, MSG_NOSIGNAL);
        }
    };
    for (unsigned t = 1; t < threads; ++t) {
        std::thread([&, t] {
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock hold(lock);
                    wake.wait(hold, [&] { return round != seen; });
                    seen = round;
                }
                writeShare(t);
                std::lock_guard hold(lock);
                if (--busy == 0) {
                    finished.notify_one();
                }
            }
        }).detach();
    }
    Report("hosting " + std::string(argv[1]));

    bench::RunHostCommands(
        [&](int, std::span<const std::byte> word) {
            const std::span<const std::byte> piece[] = {word};
            frame = wire::make_data_frame(piece);
            {
                std::lock_guard hold(lock);
                // Connections are only ever added, so a copy of the same
                // size is still current.
                if (targets.size() != greeted.size()) {
                    targets = greeted;
                }
                busy = threads - 1;
                ++round;
            }
            wake.notify_all();
            writeShare(0);
            std::unique_lock hold(lock);
            finished.wait(hold, [&] { return busy == 0; });
            return true;
        },
        [&] {
            std::lock_guard hold(lock);
            return greeted.size();
        },
        Report);
    // The pool threads wait for ever; nothing of theirs needs tearing down.
    std::_Exit(0);
}
