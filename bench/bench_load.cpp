// Load generator: N receivers against our host and against ncat's broker, in
// one run, the same bytes over loopback. Every time is CLOCK_MONOTONIC, so
// the host's send stamps (read from its output) and this process's arrival
// stamps compare directly.
//
//   bench_load --n N [--messages 60] [--interval-ms 500] [--samples 1000]
//              [--idle-seconds 0] [--threads 128] [--port 19100]
//              [--targets ours,raw,ncat] [--out DIR] [--host PATH] [--ncat PATH]
//
// Targets: "ours" (N client objects of our layer against our host), "raw"
// (our host again, received over plain sockets as ncat's broadcasts are) and
// "ncat" (ncat --broker, plain sockets).
// Appends one row per target to DIR/summary.csv and writes the raw samples
// (per message, per one-way send, per ping-pong) beside it.
#include "bench_support.h"
#include "net/wire.h"

#include <chat/application.h>
#include <dplay8.h>
#include <objbase.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

namespace wire = platform::net::wire;
using namespace std::chrono_literals;

struct Options {
    int n = 100;
    int messages = 60;
    int interval = 500;
    int samples = 1000;
    int idleSeconds = 0;
    int threads = 128;
    // Below the ephemeral range and below the ports the tests pick.
    int port = 19100;
    std::string targets = "ours,raw,ncat";
    std::string out = "bench/results";
    std::string host;
    std::string ncat = "/usr/bin/ncat";
};

// First and last arrival of each broadcast word, from every receiver.
struct Arrivals {
    explicit Arrivals(int messages) : count(messages), first(new std::atomic<std::int64_t>[messages]),
                                      last(new std::atomic<std::int64_t>[messages]), heard(new std::atomic<int>[messages])
    {
        for (int i = 0; i < messages; ++i) {
            first[i] = LLONG_MAX;
            last[i] = 0;
            heard[i] = 0;
        }
    }
    void Record(std::uint32_t sequence, std::int64_t at)
    {
        if (sequence >= static_cast<std::uint32_t>(count)) {
            return;
        }
        std::int64_t seen = first[sequence].load();
        while (at < seen && !first[sequence].compare_exchange_weak(seen, at)) {
        }
        seen = last[sequence].load();
        while (at > seen && !last[sequence].compare_exchange_weak(seen, at)) {
        }
        ++heard[sequence];
    }
    int count;
    std::unique_ptr<std::atomic<std::int64_t>[]> first;
    std::unique_ptr<std::atomic<std::int64_t>[]> last;
    std::unique_ptr<std::atomic<int>[]> heard;
};

std::atomic<Arrivals*> arrivals{nullptr};

// A word read in pieces from one of ncat's streams.
struct Partial {
    unsigned char word[bench::wordBytes];
    std::size_t filled = 0;
};
std::atomic<int> terminated{0};

struct Result {
    std::string target;
    int n = 0;
    int joined = 0;
    double joinMs = 0;
    double firstP50 = 0, firstP99 = 0, lastP50 = 0, lastP99 = 0;
    int lost = 0;  // receiver-messages that never arrived
    double oneWayP50 = 0, oneWayP99 = 0;
    double floorP50 = 0, floorP99 = 0;
    double bytesPerClient = 0;     // anonymous memory
    double rssPerClient = 0;
    double idleCpuPercent = -1;
};

void ParallelFor(int count, int threads, const std::function<void(int)>& body)
{
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, std::max(count, 1)); ++t) {
        pool.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                body(i);
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
}

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int ConnectTcp(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void Summarise(const std::vector<std::int64_t>& sent, Arrivals& a, int receivers, Result& r, const std::string& csv)
{
    std::vector<double> first;
    std::vector<double> last;
    std::FILE* f = std::fopen(csv.c_str(), "w");
    std::fprintf(f, "seq,first_us,last_us,received\n");
    for (int i = 0; i < a.count; ++i) {
        const int heard = a.heard[i].load();
        r.lost += receivers - heard;
        if (sent[static_cast<std::size_t>(i)] == 0 || heard == 0) {
            std::fprintf(f, "%d,,,%d\n", i, heard);
            continue;
        }
        const double f_us = static_cast<double>(a.first[i] - sent[static_cast<std::size_t>(i)]) / 1e3;
        const double l_us = static_cast<double>(a.last[i] - sent[static_cast<std::size_t>(i)]) / 1e3;
        std::fprintf(f, "%d,%.1f,%.1f,%d\n", i, f_us, l_us, heard);
        first.push_back(f_us);
        if (heard == receivers) {
            last.push_back(l_us);
        }
    }
    std::fclose(f);
    r.firstP50 = bench::Percentile(first, 50);
    r.firstP99 = bench::Percentile(first, 99);
    r.lastP50 = bench::Percentile(last, 50);
    r.lastP99 = bench::Percentile(last, 99);
}

// Round trips of one word over a plain TCP connection to an echo server in
// another process; half of each is the one-way floor.
void MeasureFloor(const Options& o, Result& r)
{
    const int port = o.port + 2;
    bench::Child echo({o.host, "echo", std::to_string(port)});
    if (!echo.WaitFor("listening", 5s)) {
        std::fprintf(stderr, "echo server did not start\n");
        return;
    }
    const int fd = ConnectTcp(port);
    std::vector<double> half;
    std::FILE* f = std::fopen((o.out + "/floor-" + std::to_string(o.n) + ".csv").c_str(), "w");
    std::fprintf(f, "sample,half_rtt_us\n");
    for (int i = 0; i < o.samples && fd >= 0; ++i) {
        unsigned char word[bench::wordBytes];
        bench::EncodeWord(static_cast<std::uint32_t>(i), word);
        const std::int64_t start = bench::NowNs();
        if (write(fd, word, sizeof word) != sizeof word) {
            break;
        }
        std::size_t got = 0;
        while (got < sizeof word) {
            const ssize_t n = read(fd, word + got, sizeof word - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        const double us = static_cast<double>(bench::NowNs() - start) / 2e3;
        half.push_back(us);
        std::fprintf(f, "%d,%.2f\n", i, us);
        usleep(1000);
    }
    std::fclose(f);
    if (fd >= 0) {
        close(fd);
    }
    echo.Send("quit");
    r.floorP50 = bench::Percentile(half, 50);
    r.floorP99 = bench::Percentile(half, 99);
}

void MeasureIdle(pid_t pid, int seconds, Result& r)
{
    if (seconds <= 0) {
        return;
    }
    const double before = bench::ReadCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r.idleCpuPercent = (bench::ReadCpuSeconds(pid) - before) / seconds * 100.0;
}

void MemoryPerClient(const bench::Memory& before, const bench::Memory& after, int clients, Result& r)
{
    r.bytesPerClient = static_cast<double>(after.anonymous - before.anonymous) * 1024.0 / clients;
    r.rssPerClient = static_cast<double>(after.rss - before.rss) * 1024.0 / clients;
}

// ---- our layer ------------------------------------------------------------

HRESULT OnReceiverMessage(void*, DWORD id, void* message)
{
    if (id == DPN_MSGID_RECEIVE) {
        const std::int64_t at = bench::NowNs();
        auto* r = static_cast<DPNMSG_RECEIVE*>(message);
        Arrivals* a = arrivals.load();
        if (auto sequence = bench::DecodeWord(r->pReceiveData, r->dwReceiveDataSize); sequence && a != nullptr) {
            a->Record(*sequence, at);
        }
    } else if (id == DPN_MSGID_TERMINATE_SESSION) {
        ++terminated;
    }
    return S_OK;
}

IDirectPlay8Address* Address(const char16_t* host, DWORD port)
{
    auto* a = bench::Create<IDirectPlay8Address>(CLSID_DirectPlay8Address, IID_IDirectPlay8Address);
    a->SetSP(&CLSID_DP8SP_TCPIP);
    if (host != nullptr) {
        const std::u16string units(host);
        a->AddComponent(DPNA_KEY_HOSTNAME, units.c_str(), static_cast<DWORD>(2 * units.size() + 2),
                        DPNA_DATATYPE_STRING);
        a->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD);
    }
    return a;
}

// Has the host broadcast its words; the time each was sent, by sequence.
std::vector<std::int64_t> Broadcast(bench::Child& host, const Options& o)
{
    std::vector<std::int64_t> sent(static_cast<std::size_t>(o.messages), 0);
    host.Send("bcast " + std::to_string(o.messages) + " " + std::to_string(o.interval));
    const auto limit = std::chrono::milliseconds(static_cast<long>(o.messages) * o.interval + 60'000);
    for (auto line = host.ReadLine(limit); line && *line != "bcast done"; line = host.ReadLine(limit)) {
        unsigned sequence = 0;
        long long at = 0;
        if (std::sscanf(line->c_str(), "sent %u %lld", &sequence, &at) == 2 && sequence < sent.size()) {
            sent[sequence] = at;
        }
    }
    return sent;
}

long HostPlayers(bench::Child& host)
{
    host.Send("players");
    const auto line = host.WaitFor("players ", 5s);
    return line ? std::stol(line->substr(8)) : -1;
}

Result RunOurs(const Options& o)
{
    Result r;
    r.target = "ours";
    r.n = o.n;
    bench::Child host({o.host, "ours", std::to_string(o.port)});
    if (!host.WaitFor("hosting", 10s)) {
        std::fprintf(stderr, "host did not start\n");
        return r;
    }
    std::this_thread::sleep_for(500ms);
    const bench::Memory before = bench::ReadMemory(host.Pid());

    std::vector<IDirectPlay8Client*> clients(static_cast<std::size_t>(o.n));
    for (auto& c : clients) {
        c = bench::Create<IDirectPlay8Client>(CLSID_DirectPlay8Client, IID_IDirectPlay8Client);
        c->Initialize(nullptr, OnReceiverMessage, 0);
    }
    std::vector<IDirectPlay8Address*> hostAddresses;
    std::vector<IDirectPlay8Address*> devices;
    const int threads = std::min(o.threads, o.n);
    for (int t = 0; t < threads; ++t) {
        hostAddresses.push_back(Address(u"127.0.0.1", static_cast<DWORD>(o.port)));
        devices.push_back(Address(nullptr, 0));
    }
    std::atomic<int> joined{0};
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    const std::int64_t start = bench::NowNs();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            DPN_APPLICATION_DESC desc{};
            desc.dwSize = sizeof desc;
            desc.guidApplication = ChatApplicationGuid;
            for (int i; (i = next++) < o.n;) {
                const HRESULT hr =
                    clients[static_cast<std::size_t>(i)]->Connect(&desc, hostAddresses[static_cast<std::size_t>(t)],
                                                                  devices[static_cast<std::size_t>(t)], nullptr, nullptr,
                                                                  nullptr, 0, nullptr, nullptr, DPNCONNECT_SYNC);
                if (SUCCEEDED(hr)) {
                    ++joined;
                } else {
                    std::fprintf(stderr, "connect %d failed 0x%08X\n", i, static_cast<unsigned>(hr));
                }
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    r.joinMs = static_cast<double>(bench::NowNs() - start) / 1e6;
    r.joined = joined;
    for (int i = 0; i < 300 && HostPlayers(host) < joined + 1; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    MemoryPerClient(before, bench::ReadMemory(host.Pid()), o.n, r);
    MeasureIdle(host.Pid(), o.idleSeconds, r);

    Arrivals a(o.messages);
    arrivals = &a;
    const std::vector<std::int64_t> sent = Broadcast(host, o);
    // Bounded wait for the last word to reach everybody.
    for (int i = 0; i < 100 && a.heard[o.messages - 1] < joined; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    Summarise(sent, a, joined, r, o.out + "/broadcast-ours-" + std::to_string(o.n) + ".csv");
    arrivals = nullptr;

    // One word at a time from the clients in turn, stamped on the way out
    // here and on arrival in the host's handler.
    std::vector<double> oneWay;
    std::FILE* f = std::fopen((o.out + "/oneway-ours-" + std::to_string(o.n) + ".csv").c_str(), "w");
    std::fprintf(f, "sample,one_way_us\n");
    for (int i = 0; i < o.samples && joined > 0; ++i) {
        unsigned char word[bench::wordBytes];
        bench::EncodeWord(static_cast<std::uint32_t>(i % static_cast<int>(bench::maxSequence)), word);
        DPN_BUFFER_DESC buffer{sizeof word, word};
        const std::int64_t at = bench::NowNs();
        if (FAILED(clients[static_cast<std::size_t>(i % o.n)]->Send(&buffer, 1, 0, nullptr, nullptr,
                                                                     DPNSEND_SYNC | DPNSEND_NOLOOPBACK))) {
            continue;
        }
        const auto line = host.WaitFor("recv ", 5s);
        unsigned sequence = 0;
        long long arrived = 0;
        if (line && std::sscanf(line->c_str(), "recv %u %lld", &sequence, &arrived) == 2) {
            const double us = static_cast<double>(arrived - at) / 1e3;
            oneWay.push_back(us);
            std::fprintf(f, "%d,%.2f\n", i, us);
        }
        usleep(1000);
    }
    std::fclose(f);
    r.oneWayP50 = bench::Percentile(oneWay, 50);
    r.oneWayP99 = bench::Percentile(oneWay, 99);

    ParallelFor(o.n, 256, [&](int i) {
        clients[static_cast<std::size_t>(i)]->Close(0);
        clients[static_cast<std::size_t>(i)]->Release();
    });
    for (auto* p : hostAddresses) {
        p->Release();
    }
    for (auto* p : devices) {
        p->Release();
    }
    host.Send("quit");
    return r;
}

// ---- our host, plain sockets as receivers ---------------------------------
// The same host and broadcasts, received the way the ncat run receives them
// (epoll over plain sockets, the session's bytes spoken by hand), so the
// host's fan-out is measured apart from the cost of N client objects in
// this process.

bool WriteAll(int fd, const wire::Frame& frame)
{
    return write(fd, frame.bytes.get(), frame.size) == static_cast<ssize_t>(frame.size);
}

int JoinByHand(int port)
{
    const int fd = ConnectTcp(port);
    if (fd < 0) {
        return -1;
    }
    std::vector<std::byte> answer(wire::frame_header_size + wire::body_sizes(wire::FrameType::connect_accept).max);
    std::size_t got = 0;
    // A zero instance: whichever is there.
    if (WriteAll(fd, wire::make_frame(wire::ConnectRequest{ChatApplicationGuid, GUID_NULL}))) {
        while (got < answer.size()) {
            const ssize_t n = read(fd, answer.data() + got, answer.size() - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    wire::FrameHeader header;
    wire::ConnectAccept accept;
    if (got != answer.size() || wire::check_frame_header(answer, header) != wire::Check::ok ||
        header.type != wire::FrameType::connect_accept ||
        wire::decode(std::span(answer).subspan(wire::frame_header_size), accept) != wire::Check::ok) {
        close(fd);
        return -1;
    }
    return fd;
}

Result RunOursRaw(const Options& o)
{
    Result r;
    r.target = "ours-raw";
    r.n = o.n;
    bench::Child host({o.host, "ours", std::to_string(o.port + 3)});
    if (!host.WaitFor("hosting", 10s)) {
        std::fprintf(stderr, "host did not start\n");
        return r;
    }
    std::vector<int> fds(static_cast<std::size_t>(o.n), -1);
    const std::int64_t start = bench::NowNs();
    ParallelFor(o.n, std::min(o.threads, o.n), [&](int i) { fds[static_cast<std::size_t>(i)] = JoinByHand(o.port + 3); });
    r.joinMs = static_cast<double>(bench::NowNs() - start) / 1e6;
    r.joined = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));

    Arrivals a(o.messages);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            const int poller = epoll_create1(EPOLL_CLOEXEC);
            std::map<int, wire::FrameDecoder> decoders;
            for (std::size_t i = static_cast<std::size_t>(t); i < fds.size(); i += 2) {
                if (fds[i] >= 0) {
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = fds[i];
                    epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &e);
                    decoders[fds[i]];
                }
            }
            epoll_event events[256];
            while (!stop) {
                const int ready = epoll_wait(poller, events, 256, 100);
                const std::int64_t at = bench::NowNs();
                for (int k = 0; k < ready; ++k) {
                    const int fd = events[k].data.fd;
                    std::byte chunk[4096];
                    const ssize_t got = read(fd, chunk, sizeof chunk);
                    const auto received = [&](const wire::FrameHeader& header, std::span<const std::byte> body) {
                        if (header.type == wire::FrameType::data) {
                            const auto* word = reinterpret_cast<const unsigned char*>(body.data());
                            if (auto sequence = bench::DecodeWord(word, body.size())) {
                                a.Record(*sequence, at);
                            }
                        }
                        return true;
                    };
                    if (got <= 0 ||
                        decoders[fd].feed(std::span(chunk, static_cast<std::size_t>(got)), received) !=
                            wire::Check::ok) {
                        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                    }
                }
            }
            close(poller);
        });
    }
    // Keepalives, as a client of the layer sends them, so the host's silence
    // timer leaves these connections alone.
    std::thread keepalive([&] {
        const wire::Frame frame = wire::make_keepalive_frame();
        while (!stop) {
            for (int fd : fds) {
                if (fd >= 0 && !WriteAll(fd, frame)) {
                    continue;
                }
            }
            for (int i = 0; i < 20 && !stop; ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    const std::vector<std::int64_t> sent = Broadcast(host, o);
    for (int i = 0; i < 100 && a.heard[o.messages - 1] < r.joined; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    keepalive.join();
    Summarise(sent, a, r.joined, r, o.out + "/broadcast-ours-raw-" + std::to_string(o.n) + ".csv");
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    host.Send("quit");
    return r;
}

// ---- ncat --broker --------------------------------------------------------

Result RunNcat(const Options& o)
{
    Result r;
    r.target = "ncat";
    r.n = o.n;
    const int port = o.port + 1;
    bench::Child ncat({o.ncat, "--broker", "--max-conns", std::to_string(o.n + 1), "-l", "127.0.0.1",
                       std::to_string(port)});
    // Its first client is the one that speaks, as the host driver does.
    int sender = -1;
    for (int i = 0; i < 100 && (sender = ConnectTcp(port)) < 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (sender < 0) {
        std::fprintf(stderr, "ncat did not start\n");
        return r;
    }
    std::this_thread::sleep_for(500ms);
    const bench::Memory before = bench::ReadMemory(ncat.Pid());

    std::vector<int> fds(static_cast<std::size_t>(o.n), -1);
    const std::int64_t start = bench::NowNs();
    ParallelFor(o.n, std::min(o.threads, o.n), [&](int i) { fds[static_cast<std::size_t>(i)] = ConnectTcp(port); });

    Arrivals a(o.messages);
    std::atomic<bool> stop{false};
    // Per client: whether it has received anything yet, and its partial word.
    std::vector<std::atomic<bool>> heard(static_cast<std::size_t>(o.n));
    std::vector<Partial> partial(static_cast<std::size_t>(o.n));
    std::atomic<int> reached{0};
    const int pollers[2] = {epoll_create1(EPOLL_CLOEXEC), epoll_create1(EPOLL_CLOEXEC)};
    auto watch = [&](std::size_t i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(pollers[i % 2], EPOLL_CTL_ADD, fds[i], &e);
    };
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) {
            watch(i);
        }
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            epoll_event events[256];
            while (!stop) {
                const int ready = epoll_wait(pollers[t], events, 256, 100);
                const std::int64_t at = bench::NowNs();
                for (int k = 0; k < ready; ++k) {
                    const std::size_t i = events[k].data.u64;
                    unsigned char chunk[4096];
                    const ssize_t got = read(fds[i], chunk, sizeof chunk);
                    if (got <= 0) {
                        epoll_ctl(pollers[t], EPOLL_CTL_DEL, fds[i], nullptr);
                        continue;
                    }
                    if (!heard[i].exchange(true)) {
                        ++reached;
                    }
                    auto& [word, filled] = partial[i];
                    for (ssize_t b = 0; b < got; ++b) {
                        word[filled++] = chunk[b];
                        if (filled == bench::wordBytes) {
                            filled = 0;
                            if (auto sequence = bench::DecodeWord(word, bench::wordBytes)) {
                                a.Record(*sequence, at);
                            }
                        }
                    }
                }
            }
        });
    }
    auto finish = [&] {
        stop = true;
        for (auto& t : readers) {
            t.join();
        }
        close(pollers[0]);
        close(pollers[1]);
        close(sender);
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    // Joined once the broker relays to every connection: a connect() that
    // returned only means the kernel finished the handshake on its behalf.
    // ncat listens with a backlog of 10; past it, with SYN cookies, a
    // connection can be complete on our side and unknown to ncat for good,
    // so one that has heard nothing after 3 s is made again, as a user
    // would. A probe word (not a numbered one) goes out every 10 ms.
    unsigned char probe[bench::wordBytes] = {'j', 0, 'o', 0, 'i', 0, 'n', 0, 0, 0};
    int progress = 0;
    auto progressAt = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000 && reached < o.n && !ncat.Reap(false); ++i) {
        if (write(sender, probe, sizeof probe) != sizeof probe) {
            break;
        }
        std::this_thread::sleep_for(10ms);
        if (reached != progress) {
            progress = reached;
            progressAt = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressAt > 3s) {
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!heard[k]) {
                    if (fds[k] >= 0) {
                        epoll_ctl(pollers[k % 2], EPOLL_CTL_DEL, fds[k], nullptr);
                        close(fds[k]);
                    }
                    if ((fds[k] = ConnectTcp(port)) >= 0) {
                        watch(k);
                    }
                }
            }
            progressAt = std::chrono::steady_clock::now();
        }
    }
    r.joinMs = static_cast<double>(bench::NowNs() - start) / 1e6;
    r.joined = reached;
    std::this_thread::sleep_for(1s);
    if (ncat.Reap(false) || r.joined < o.n) {
        std::fprintf(stderr, "ncat reaches %d of %d clients%s\n", r.joined, o.n,
                     ncat.Reap(false) ? " and has ended" : "");
        finish();
        r.joined = 0;
        return r;
    }
    MemoryPerClient(before, bench::ReadMemory(ncat.Pid()), o.n, r);
    MeasureIdle(ncat.Pid(), o.idleSeconds, r);

    std::vector<std::int64_t> sent(static_cast<std::size_t>(o.messages), 0);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < o.messages; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(o.interval);
        unsigned char word[bench::wordBytes];
        bench::EncodeWord(static_cast<std::uint32_t>(i), word);
        const std::int64_t at = bench::NowNs();
        if (write(sender, word, sizeof word) == sizeof word) {
            sent[static_cast<std::size_t>(i)] = at;
        }
    }
    for (int i = 0; i < 100 && a.heard[o.messages - 1] < r.joined; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    finish();
    Summarise(sent, a, r.joined, r, o.out + "/broadcast-ncat-" + std::to_string(o.n) + ".csv");
    kill(ncat.Pid(), SIGTERM);
    return r;
}

void Append(const Options& o, const Result& r)
{
    const std::string path = o.out + "/summary.csv";
    const bool fresh = !std::filesystem::exists(path);
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (fresh) {
        std::fprintf(f, "target,n,joined,join_ms,first_p50_us,first_p99_us,last_p50_us,last_p99_us,lost,"
                        "oneway_p50_us,oneway_p99_us,floor_p50_us,floor_p99_us,anon_bytes_per_client,"
                        "rss_bytes_per_client,idle_cpu_percent\n");
    }
    std::fprintf(f, "%s,%d,%d,%.1f,%.1f,%.1f,%.1f,%.1f,%d,%.1f,%.1f,%.1f,%.1f,%.0f,%.0f,%.2f\n", r.target.c_str(), r.n,
                 r.joined, r.joinMs, r.firstP50, r.firstP99, r.lastP50, r.lastP99, r.lost, r.oneWayP50, r.oneWayP99,
                 r.floorP50, r.floorP99, r.bytesPerClient, r.rssPerClient, r.idleCpuPercent);
    std::fclose(f);
    std::printf("%-4s N=%-6d joined %d in %.0f ms; last receiver p50 %.0f us p99 %.0f us (first p50 %.0f); lost %d;"
                " one-way p50 %.1f p99 %.1f us (floor %.1f / %.1f); %.0f B/client anon, %.0f B rss; idle CPU %.2f%%\n",
                r.target.c_str(), r.n, r.joined, r.joinMs, r.lastP50, r.lastP99, r.firstP50, r.lost, r.oneWayP50,
                r.oneWayP99, r.floorP50, r.floorP99, r.bytesPerClient, r.rssPerClient, r.idleCpuPercent);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    o.host = (std::filesystem::path(argv[0]).parent_path() / "bench_host").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--n") {
            o.n = std::stoi(value);
        } else if (key == "--messages") {
            o.messages = std::stoi(value);
        } else if (key == "--interval-ms") {
            o.interval = std::stoi(value);
        } else if (key == "--samples") {
            o.samples = std::stoi(value);
        } else if (key == "--idle-seconds") {
            o.idleSeconds = std::stoi(value);
        } else if (key == "--threads") {
            o.threads = std::stoi(value);
        } else if (key == "--port") {
            o.port = std::stoi(value);
        } else if (key == "--targets") {
            o.targets = value;
        } else if (key == "--out") {
            o.out = value;
        } else if (key == "--host") {
            o.host = value;
        } else if (key == "--ncat") {
            o.ncat = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    o.messages = std::clamp(o.messages, 1, static_cast<int>(bench::maxSequence));
    std::filesystem::create_directories(o.out);
    // One end of every connection; the host, a child, inherits the limit.
    if (!bench::RaiseDescriptorLimit(static_cast<rlim_t>(o.n + 4096))) {
        std::perror("RLIMIT_NOFILE");
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Result floor;
    MeasureFloor(o, floor);
    if (o.targets.find("ours") != std::string::npos) {
        Result r = RunOurs(o);
        r.floorP50 = floor.floorP50;
        r.floorP99 = floor.floorP99;
        Append(o, r);
    }
    if (o.targets.find("raw") != std::string::npos) {
        Result r = RunOursRaw(o);
        r.floorP50 = floor.floorP50;
        r.floorP99 = floor.floorP99;
        Append(o, r);
    }
    if (o.targets.find("ncat") != std::string::npos) {
        Result r = RunNcat(o);
        r.floorP50 = floor.floorP50;
        r.floorP99 = floor.floorP99;
        Append(o, r);
    }
    CoUninitialize();
    return 0;
}
