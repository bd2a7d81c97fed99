// Load generator: N receivers against our host, against a floor server and
// against ncat's broker, in one run, the same bytes over loopback. Every time
// is CLOCK_MONOTONIC, so the host's send stamps (read from its output) and
// this process's arrival stamps compare directly.
//
//   bench_load --n N [--messages 60] [--interval-ms 500] [--samples 1000]
//              [--idle-seconds 0] [--threads 128] [--port 19100]
//              [--targets ours,raw,floor,ncat] [--out DIR] [--host PATH]
//              [--floor PATH] [--ncat PATH] [--connect ADDRESS]
//              [--from ADDRESS/COUNT] [--host-cpus LIST]
//
// Targets, run in the order given: "ours" (N client objects of our layer
// against our host), "raw" (our host again, received by plain sockets that
// join it by hand and open every frame it seals), "floor" (bench_floor:
// accept, the handshake, sealing and send() and nothing else, the same
// plain sockets speaking the same sealed protocol)
// and "ncat" (ncat --broker relaying the same plain frame to the same plain
// sockets).
// Appends one row per target to DIR/summary.csv and writes the raw samples
// (per message, per one-way send, per ping-pong) beside it.
#include "bench_support.h"
#include "dplay/machines/wire_guid.h"
#include "wire/wire.h"
#include "sealed_peer.h"

#include <chat/application.h>
#include <dplay8.h>
#include <objbase.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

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
    std::vector<std::string> targets = {"ours", "raw", "floor", "ncat"};
    std::string out = "bench/results";
    std::string host;
    std::string floor;
    std::string ncat = "/usr/bin/ncat";
    // Where the hosts listen, and the sources the plain sockets join from:
    // COUNT addresses from the first, in turn (default: one each in
    // 127.1/16). Scale runs put the hosts in one network namespace and the
    // load generator in another.
    std::string connect = "127.0.0.1";
    std::string from;
    // The hosts' CPUs (taskset's list); the load generator's own are the
    // caller's to set.
    std::string hostCpus;
    // The network namespace the hosts run in (ip netns exec), if any.
    std::string hostNetns;
};

in_addr_t hostAddress = htonl(INADDR_LOOPBACK);
std::uint32_t firstSource = 0;  // host order; 0: 127.1/16, one each
std::uint32_t sourceCount = 0;

// A host's command line as run: in its namespace and on its CPUs, where
// given. Both tools exec what they run, so its pid is the host's.
std::vector<std::string> HostCommand(const Options& o, std::vector<std::string> argv)
{
    if (!o.hostCpus.empty()) {
        argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", o.hostCpus});
    }
    if (!o.hostNetns.empty()) {
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", o.hostNetns});
    }
    return argv;
}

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

std::atomic<int> terminated{0};

struct Result {
    std::string target;
    int n = 0;
    int joined = 0;
    double joinMs = 0;
    // The host's CPU over the joins, from the first connect until it counts
    // every player, per join.
    double joinCpuUs = 0;
    double firstP50 = 0, firstP99 = 0, lastP50 = 0, lastP99 = 0;
    int lost = 0;  // receiver-messages that never arrived
    double oneWayP50 = 0, oneWayP99 = 0;
    double pingPongP50 = 0, pingPongP99 = 0;
    // One word at a time to the sink, an epoll receiver that does nothing
    // else: what an event loop's wake-up costs above a blocking read.
    double sinkP50 = 0, sinkP99 = 0;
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

sockaddr_in HostAt(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = hostAddress;
    return a;
}

// Each connection from an address of its own in 127.1/16, as clients of
// different machines are, or from --from's addresses in turn: a host holds
// one address to a share of its slots.
int ConnectTcp(int port)
{
    static std::atomic<std::uint32_t> made{0};
    const std::uint32_t n = made++;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = sourceCount > 0 ? htonl(firstSource + n % sourceCount)
                                           : htonl(0x7F010000u | ((n / 250) % 250) << 8 | (2 + n % 250));
    bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const sockaddr_in a = HostAt(port);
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

// One word at a time, 1 ms apart, as many as --samples: `time` sends it and
// says how long it took in microseconds, or nothing when it failed. The
// samples go to `csv`; their p50 and p99 come back.
std::pair<double, double> TimeWords(const Options& o, const std::string& csv, const char* column,
                                    const std::function<std::optional<double>(int, std::span<unsigned char>)>& time)
{
    std::vector<double> samples;
    std::FILE* f = std::fopen(csv.c_str(), "w");
    std::fprintf(f, "sample,%s\n", column);
    for (int i = 0; i < o.samples; ++i) {
        unsigned char word[bench::wordBytes];
        bench::EncodeWord(static_cast<std::uint32_t>(i % static_cast<int>(bench::maxSequence)), word);
        if (const auto us = time(i, word)) {
            samples.push_back(*us);
            std::fprintf(f, "%d,%.2f\n", i, *us);
        }
        usleep(1000);
    }
    std::fclose(f);
    return {bench::Percentile(samples, 50), bench::Percentile(samples, 99)};
}

// When the next word `from` reports arrived (its "recv <seq> <ns>" line).
std::optional<std::int64_t> Arrival(bench::Child& from)
{
    const auto line = from.WaitFor("recv ", 5s);
    unsigned sequence = 0;
    long long arrived = 0;
    if (line && std::sscanf(line->c_str(), "recv %u %lld", &sequence, &arrived) == 2) {
        return arrived;
    }
    return std::nullopt;
}

// A connection to `server` once it says it listens on `port`, or -1.
int ConnectWhenListening(bench::Child& server, int port)
{
    if (!server.WaitFor("listening", 5s)) {
        std::fprintf(stderr, "bench_host on port %d did not start\n", port);
        return -1;
    }
    return ConnectTcp(port);
}

// Round trips of one word over a plain TCP connection to an echo server in
// another process; half of each is the one-way floor.
void MeasurePingPong(const Options& o, Result& r)
{
    const int port = o.port + 2;
    bench::Child echo(HostCommand(o, {o.host, "echo", std::to_string(port)}));
    const int fd = ConnectWhenListening(echo, port);
    if (fd < 0) {
        return;
    }
    std::tie(r.pingPongP50, r.pingPongP99) =
        TimeWords(o, o.out + "/pingpong-" + std::to_string(o.n) + ".csv", "half_rtt_us",
                  [&](int, std::span<unsigned char> word) -> std::optional<double> {
                      const std::int64_t start = bench::NowNs();
                      if (write(fd, word.data(), word.size()) != static_cast<ssize_t>(word.size())) {
                          return std::nullopt;
                      }
                      for (std::size_t got = 0; got < word.size();) {
                          const ssize_t n = read(fd, word.data() + got, word.size() - got);
                          if (n <= 0) {
                              return std::nullopt;
                          }
                          got += static_cast<std::size_t>(n);
                      }
                      return static_cast<double>(bench::NowNs() - start) / 2e3;
                  });
    close(fd);
    echo.Send("quit");
}

// The same words, spaced the same, one way to the sink, stamped on arrival
// and reported as our host reports them.
void MeasureSink(const Options& o, Result& r)
{
    const int port = o.port + 5;
    bench::Child sink(HostCommand(o, {o.host, "sink", std::to_string(port)}));
    const int fd = ConnectWhenListening(sink, port);
    if (fd < 0) {
        return;
    }
    std::tie(r.sinkP50, r.sinkP99) =
        TimeWords(o, o.out + "/sink-" + std::to_string(o.n) + ".csv", "one_way_us",
                  [&](int, std::span<unsigned char> word) -> std::optional<double> {
                      const std::int64_t at = bench::NowNs();
                      if (write(fd, word.data(), word.size()) != static_cast<ssize_t>(word.size())) {
                          return std::nullopt;
                      }
                      const auto arrived = Arrival(sink);
                      return arrived ? std::optional(static_cast<double>(*arrived - at) / 1e3) : std::nullopt;
                  });
    close(fd);
    sink.Send("quit");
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

// our layer.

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
    bench::Child host(HostCommand(o, {o.host, "ours", std::to_string(o.port)}));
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
        const std::u16string at(o.connect.begin(), o.connect.end());
        hostAddresses.push_back(Address(at.c_str(), static_cast<DWORD>(o.port)));
        // Each caller thread's clients from an address of their own, as
        // clients of different machines are (see ConnectTcp).
        const std::string text = "127.2." + std::to_string(t / 250) + "." + std::to_string(1 + t % 250);
        const std::u16string from(text.begin(), text.end());
        devices.push_back(Address(from.c_str(), 0));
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
    if (joined > 0) {
        std::tie(r.oneWayP50, r.oneWayP99) =
            TimeWords(o, o.out + "/oneway-ours-" + std::to_string(o.n) + ".csv", "one_way_us",
                      [&](int i, std::span<unsigned char> word) -> std::optional<double> {
                          DPN_BUFFER_DESC buffer{static_cast<DWORD>(word.size()), word.data()};
                          const std::int64_t at = bench::NowNs();
                          if (FAILED(clients[static_cast<std::size_t>(i % o.n)]->Send(
                                  &buffer, 1, 0, nullptr, nullptr, DPNSEND_SYNC | DPNSEND_NOLOOPBACK))) {
                              return std::nullopt;
                          }
                          const auto arrived = Arrival(host);
                          return arrived ? std::optional(static_cast<double>(*arrived - at) / 1e3) : std::nullopt;
                      });
    }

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

// plain sockets as receivers.
// One set of receivers for our host, the floor and ncat: N plain sockets
// read with epoll from two threads, their bytes decoded as session frames.
// Every target sends them the same data frame, so what differs between the
// figures is the sender alone, not the cost of N client objects in this
// process.

bool WriteAll(int fd, const wire::Frame& frame)
{
    return write(fd, frame.bytes.get(), frame.size) == static_cast<ssize_t>(frame.size);
}

wire::Frame WordFrame(const unsigned char (&word)[bench::wordBytes])
{
    const std::span<const std::byte> piece[] = {std::as_bytes(std::span(word))};
    return wire::make_data_frame(piece);
}

// A frame's header as it travels, read without the codec's table of sizes:
// that table has a sealed type's body with its tag, and the floor and ncat
// send plain frames. Nothing for bytes that are no frame header of ours.
std::optional<wire::FrameHeader> ParseHeader(std::span<const std::byte> bytes)
{
    const auto at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(bytes[i]); };
    if ((at(0) | at(1) << 8) != wire::frame_magic || at(2) != wire::protocol_version) {
        return std::nullopt;
    }
    const std::uint32_t size = at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24;
    if (size > wire::max_data_size + wire::seal_tag_size) {
        return std::nullopt;
    }
    return wire::FrameHeader{static_cast<wire::FrameType>(at(3)), size};
}

// Whole frames out of one connection's bytes: a header, then the body it
// announces. Each goes to on_frame(header, frame) with its header bytes,
// which a sealed frame is opened with.
class FrameStream {
public:
    // False once the bytes are no frames, or on_frame said so.
    template <class OnFrame>
    bool Feed(std::span<const std::byte> data, OnFrame&& onFrame)
    {
        if (pending_.empty()) {
            const auto used = Take(data, onFrame);
            if (used && *used < data.size()) {
                pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(*used), data.end());
            }
            return used.has_value();
        }
        pending_.insert(pending_.end(), data.begin(), data.end());
        const auto used = Take(pending_, onFrame);
        if (used) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*used));
        }
        return used.has_value();
    }

private:
    // The bytes of the whole frames taken, or nothing on a failure.
    template <class OnFrame>
    static std::optional<std::size_t> Take(std::span<const std::byte> bytes, OnFrame& onFrame)
    {
        std::size_t used = 0;
        while (bytes.size() - used >= wire::frame_header_size) {
            const auto header = ParseHeader(bytes.subspan(used, wire::frame_header_size));
            if (!header) {
                return std::nullopt;
            }
            const std::size_t whole = wire::frame_header_size + header->body_size;
            if (bytes.size() - used < whole) {
                break;
            }
            if (!onFrame(*header, bytes.subspan(used, whole))) {
                return std::nullopt;
            }
            used += whole;
        }
        return used;
    }

    std::vector<std::byte> pending_;
};

const wire::Guid chatApplication = platform::dplay::to_wire(ChatApplicationGuid);

bool ReadAll(int fd, std::span<std::byte> out)
{
    for (std::size_t got = 0; got < out.size();) {
        const ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole frame into `frame`: its header, then its body.
bool ReadFrame(int fd, std::vector<std::byte>& frame)
{
    frame.resize(wire::frame_header_size);
    const auto header = ReadAll(fd, frame) ? ParseHeader(frame) : std::nullopt;
    if (!header) {
        return false;
    }
    frame.resize(wire::frame_header_size + header->body_size);
    return ReadAll(fd, std::span(frame).subspan(wire::frame_header_size));
}

// The host's answer to one discovery query at --connect's address, waited
// for up to 2 s.
std::optional<wire::EnumResponse> AskHost(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_in to = HostAt(port);
    const std::uint64_t nonce = static_cast<std::uint64_t>(bench::NowNs());
    std::vector<std::byte> query(wire::enum_query_size);
    wire::encode(wire::EnumQuery{nonce, chatApplication}, query);
    std::optional<wire::EnumResponse> answer;
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(query.size())) {
        std::vector<std::byte> in(wire::enum_query_size);
        for (int i = 0; i < 8 && !answer; ++i) {
            const ssize_t n = recv(fd, in.data(), in.size(), 0);
            if (n <= 0) {
                break;
            }
            const auto d = wire::decode_datagram(std::span(in.data(), static_cast<std::size_t>(n)));
            if (d.check == wire::Check::ok && d.type == wire::DatagramType::enum_response && d.response.nonce == nonce) {
                answer = d.response;
            }
        }
    }
    close(fd);
    return answer;
}

// The key in the floor's "hosting <port> key <hex>", as an answer would
// carry it.
std::optional<wire::EnumResponse> KeyOf(const std::string& hosting)
{
    const auto at = hosting.find(" key ");
    wire::EnumResponse answer;
    if (at == std::string::npos || hosting.size() != at + 5 + 2 * answer.host_key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < answer.host_key.size(); ++i) {
        answer.host_key[i] = static_cast<std::byte>(std::stoi(hosting.substr(at + 5 + 2 * i, 2), nullptr, 16));
    }
    return answer;
}

// A join as a client of the layer makes it: the request, the host's reply,
// the confirmation, then the sealed acceptance, from our host and the
// floor alike (the first message made beforehand: that is the client's
// work, not the host's). The descriptor, or -1.
int JoinByHand(int port, sealed::Joiner& ends)
{
    const int fd = ConnectTcp(port);
    if (fd < 0) {
        return -1;
    }
    // A zero instance: whichever is there.
    const std::vector<std::byte> request = ends.request_bytes();
    std::vector<std::byte> frame;
    std::optional<std::vector<std::byte>> confirmation;
    const bool answered =
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) && ReadFrame(fd, frame) &&
        (confirmation = ends.confirm(frame)) &&
        write(fd, confirmation->data(), confirmation->size()) == static_cast<ssize_t>(confirmation->size()) &&
        ReadFrame(fd, frame) && static_cast<wire::FrameType>(frame[3]) == wire::FrameType::connect_accept;
    std::optional<std::vector<std::byte>> body;
    if (answered) {
        body = ends.open(frame);
    }
    wire::ConnectAccept accept;
    if (!body || wire::decode(*body, accept) != wire::Check::ok) {
        close(fd);
        return -1;
    }
    return fd;
}

class Receivers {
public:
    // `ends` holds receiver i's joining side where the host seals; empty
    // for plain senders.
    Receivers(int count, Arrivals& a, std::vector<std::optional<sealed::Joiner>> ends = {})
        : arrivals_(a), streams_(static_cast<std::size_t>(count)), ends_(std::move(ends)),
          failed_(static_cast<std::size_t>(count), 0), heard_(static_cast<std::size_t>(count))
    {
        ends_.resize(static_cast<std::size_t>(count));
        for (int t = 0; t < 2; ++t) {
            pollers_[t] = epoll_create1(EPOLL_CLOEXEC);
        }
        for (int t = 0; t < 2; ++t) {
            threads_.emplace_back([this, t] { Read(t); });
        }
    }
    ~Receivers()
    {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        close(pollers_[0]);
        close(pollers_[1]);
        if (unopened_ > 0) {
            std::fprintf(stderr, "%d receivers had a frame that did not open\n", unopened_.load());
        }
        if (opened_ > 0) {
            std::fprintf(stderr, "receivers opened %lld frames between reads, %.2f us each\n", opened_.load(),
                         static_cast<double>(openNs_.load()) / 1e3 / static_cast<double>(opened_.load()));
        }
    }
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    // Receiver i reads fd from now on. The event carries both, so the
    // readers never look at a descriptor table that may be changing.
    void Watch(std::size_t i, int fd)
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = (static_cast<std::uint64_t>(i) << 32) | static_cast<std::uint32_t>(fd);
        epoll_ctl(pollers_[i % 2], EPOLL_CTL_ADD, fd, &e);
    }
    void Forget(std::size_t i, int fd) { epoll_ctl(pollers_[i % 2], EPOLL_CTL_DEL, fd, nullptr); }

    // Receivers that have had any bytes at all.
    int Reached() const { return reached_; }
    bool Heard(std::size_t i) const { return heard_[i]; }

private:
    // A sealed frame as it came, opened once the readers are idle: the two
    // threads stand for N clients that would each open their own at once,
    // so opening here, in the middle of a broadcast, would count every
    // receiver's opening against the last receiver's time.
    struct Held {
        std::size_t receiver;
        int fd;
        wire::FrameType type;
        std::int64_t at;
        std::size_t offset;  // in the thread's held bytes
        std::size_t size;
    };
    static constexpr std::size_t openedPerPause = 256;

    void Read(int t)
    {
        epoll_event events[256];
        std::vector<Held> held;
        std::vector<std::byte> heldBytes;
        std::size_t next = 0;
        std::int64_t openNs = 0;
        long long opened = 0;
        const auto word = [&](std::span<const std::byte> body, std::int64_t at) {
            if (auto sequence =
                    bench::DecodeWord(reinterpret_cast<const unsigned char*>(body.data()), body.size())) {
                arrivals_.Record(*sequence, at);
            }
        };
        // Every sealed frame is opened, in order, as a client opens it: the
        // next one opens only with the next number. A little at a time, so
        // that bytes coming meanwhile wait no longer than that.
        const auto openHeld = [&] {
            const std::int64_t from = bench::NowNs();
            for (const std::size_t last = std::min(held.size(), next + openedPerPause); next < last; ++next) {
                const Held& h = held[next];
                if (failed_[h.receiver]) {
                    continue;
                }
                const auto frame = std::span<const std::byte>(heldBytes).subspan(h.offset, h.size);
                const auto plain = ends_[h.receiver]->open(frame);
                ++opened;
                if (!plain) {
                    ++unopened_;
                    failed_[h.receiver] = true;
                    epoll_ctl(pollers_[t], EPOLL_CTL_DEL, h.fd, nullptr);
                } else if (h.type == wire::FrameType::data) {
                    word(*plain, h.at);
                }
            }
            if (next == held.size()) {
                held.clear();
                heldBytes.clear();
                next = 0;
            }
            openNs += bench::NowNs() - from;
        };
        while (!stop_) {
            const int ready = epoll_wait(pollers_[t], events, 256, held.empty() ? 100 : 1);
            const std::int64_t at = bench::NowNs();
            if (ready <= 0 && !held.empty()) {
                openHeld();
            }
            for (int k = 0; k < ready; ++k) {
                const auto i = static_cast<std::size_t>(events[k].data.u64 >> 32);
                const int fd = static_cast<int>(events[k].data.u64 & 0xffffffffu);
                std::byte chunk[4096];
                const ssize_t got = read(fd, chunk, sizeof chunk);
                if (got > 0 && !heard_[i].exchange(true)) {
                    ++reached_;
                }
                const auto received = [&](const wire::FrameHeader& header, std::span<const std::byte> frame) {
                    if (ends_[i] && wire::sealed(header.type)) {
                        held.push_back({i, fd, header.type, at, heldBytes.size(), frame.size()});
                        heldBytes.insert(heldBytes.end(), frame.begin(), frame.end());
                    } else if (header.type == wire::FrameType::data) {
                        word(frame.subspan(wire::frame_header_size), at);
                    }
                    return true;
                };
                if (got <= 0 || !streams_[i].Feed(std::span(chunk, static_cast<std::size_t>(got)), received)) {
                    epoll_ctl(pollers_[t], EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
        openNs_ += openNs;
        opened_ += opened;
    }

    Arrivals& arrivals_;
    // Receiver i's stream, ends and failure are thread i % 2's alone.
    std::vector<FrameStream> streams_;
    std::vector<std::optional<sealed::Joiner>> ends_;
    std::vector<char> failed_;
    std::vector<std::atomic<bool>> heard_;
    std::atomic<int> reached_{0};
    std::atomic<int> unopened_{0};
    std::atomic<std::int64_t> openNs_{0};
    std::atomic<long long> opened_{0};
    std::atomic<bool> stop_{false};
    int pollers_[2] = {-1, -1};
    std::vector<std::thread> threads_;
};

// Closed when it goes; declared before the receivers that read them, so they
// stop reading first.
struct Descriptors {
    explicit Descriptors(int count) : fds(static_cast<std::size_t>(count), -1) {}
    ~Descriptors()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    std::vector<int> fds;
};

// Our host (bench_host ours) or the floor (bench_floor), joined by hand.
// `own` is the players the host counts before anybody joins: our host is a
// player of its own session. Both seal; `asks`: the host's key comes from a
// discovery answer (ours), else from the floor's first line.
Result RunPlainHost(const Options& o, const std::string& target, const std::vector<std::string>& argv, int port,
                    long own, bool asks)
{
    Result r;
    r.target = target;
    r.n = o.n;
    bench::Child host(HostCommand(o, argv));
    const auto hosting = host.WaitFor("hosting", 10s);
    if (!hosting) {
        std::fprintf(stderr, "%s did not start\n", target.c_str());
        return r;
    }
    std::this_thread::sleep_for(500ms);
    // The host's key, asked once: it answers a source only so often, and
    // one answer serves every join. The floor answers no queries: it says
    // its key when it starts.
    std::vector<std::optional<sealed::Joiner>> ends(static_cast<std::size_t>(o.n));
    {
        const auto answer = asks ? AskHost(static_cast<std::uint16_t>(port)) : KeyOf(*hosting);
        if (!answer) {
            std::fprintf(stderr, "%s did not answer for its key\n", target.c_str());
            return r;
        }
        ParallelFor(o.n, std::min(o.threads, o.n),
                    [&](int i) { ends[static_cast<std::size_t>(i)] = sealed::Joiner::make(*answer, chatApplication); });
    }
    const bench::Memory before = bench::ReadMemory(host.Pid());

    Descriptors clients(o.n);
    auto& fds = clients.fds;
    const std::int64_t cpuBefore = bench::ReadThreadCpuNs(host.Pid());
    const std::int64_t start = bench::NowNs();
    ParallelFor(o.n, std::min(o.threads, o.n), [&](int i) {
        auto& mine = ends[static_cast<std::size_t>(i)];
        fds[static_cast<std::size_t>(i)] = mine ? JoinByHand(port, *mine) : -1;
    });
    r.joinMs = static_cast<double>(bench::NowNs() - start) / 1e6;
    r.joined = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    for (int i = 0; i < 300 && HostPlayers(host) < r.joined + own; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    if (r.joined > 0) {
        r.joinCpuUs = static_cast<double>(bench::ReadThreadCpuNs(host.Pid()) - cpuBefore) / 1e3 / r.joined;
    }

    Arrivals a(o.messages);
    Receivers receivers(o.n, a, std::move(ends));
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) {
            receivers.Watch(i, fds[i]);
        }
    }
    // They send nothing after the join, as a client of the layer sends
    // nothing while its user is quiet.
    std::this_thread::sleep_for(1s);
    MemoryPerClient(before, bench::ReadMemory(host.Pid()), o.n, r);
    MeasureIdle(host.Pid(), o.idleSeconds, r);

    const std::vector<std::int64_t> sent = Broadcast(host, o);
    for (int i = 0; i < 100 && a.heard[o.messages - 1] < r.joined; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    Summarise(sent, a, r.joined, r, o.out + "/broadcast-" + target + "-" + std::to_string(o.n) + ".csv");
    host.Send("quit");
    return r;
}

// ncat --broker.
// Relays bytes: its first client writes the data frame, the receivers read
// it as they read our host's.

Result RunNcat(const Options& o)
{
    Result r;
    r.target = "ncat";
    r.n = o.n;
    const int port = o.port + 1;
    bench::Child ncat({o.ncat, "--broker", "--max-conns", std::to_string(o.n + 1), "-l", "127.0.0.1",
                       std::to_string(port)});
    // Its first client is the one that speaks, as the host driver does.
    Descriptors sender(1);
    for (int i = 0; i < 100 && (sender.fds[0] = ConnectTcp(port)) < 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    if (sender.fds[0] < 0) {
        std::fprintf(stderr, "ncat did not start\n");
        return r;
    }
    std::this_thread::sleep_for(500ms);
    const bench::Memory before = bench::ReadMemory(ncat.Pid());

    Arrivals a(o.messages);
    Descriptors clients(o.n);
    auto& fds = clients.fds;
    const std::int64_t start = bench::NowNs();
    ParallelFor(o.n, std::min(o.threads, o.n), [&](int i) { fds[static_cast<std::size_t>(i)] = ConnectTcp(port); });
    Receivers receivers(o.n, a);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) {
            receivers.Watch(i, fds[i]);
        }
    }
    // Joined once the broker relays to every connection: a connect() that
    // returned only means the kernel finished the handshake on its behalf.
    // ncat listens with a backlog of 10; past it, with SYN cookies, a
    // connection can be complete on our side and unknown to ncat for good,
    // so one that has heard nothing after 3 s is made again, as a user
    // would. A keepalive frame goes out every 10 ms as the probe.
    const wire::Frame probe = wire::make_keepalive_frame();
    int progress = 0;
    auto progressAt = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000 && receivers.Reached() < o.n && !ncat.Reap(false); ++i) {
        if (!WriteAll(sender.fds[0], probe)) {
            break;
        }
        std::this_thread::sleep_for(10ms);
        if (receivers.Reached() != progress) {
            progress = receivers.Reached();
            progressAt = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - progressAt > 3s) {
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!receivers.Heard(k)) {
                    if (fds[k] >= 0) {
                        receivers.Forget(k, fds[k]);
                        close(fds[k]);
                    }
                    if ((fds[k] = ConnectTcp(port)) >= 0) {
                        receivers.Watch(k, fds[k]);
                    }
                }
            }
            progressAt = std::chrono::steady_clock::now();
        }
    }
    r.joinMs = static_cast<double>(bench::NowNs() - start) / 1e6;
    r.joined = receivers.Reached();
    std::this_thread::sleep_for(1s);
    if (ncat.Reap(false) || r.joined < o.n) {
        std::fprintf(stderr, "ncat reaches %d of %d clients%s\n", r.joined, o.n,
                     ncat.Reap(false) ? " and has ended" : "");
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
        const wire::Frame frame = WordFrame(word);
        const std::int64_t at = bench::NowNs();
        if (WriteAll(sender.fds[0], frame)) {
            sent[static_cast<std::size_t>(i)] = at;
        }
    }
    for (int i = 0; i < 100 && a.heard[o.messages - 1] < r.joined; ++i) {
        std::this_thread::sleep_for(50ms);
    }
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
                        "oneway_p50_us,oneway_p99_us,pingpong_p50_us,pingpong_p99_us,anon_bytes_per_client,"
                        "rss_bytes_per_client,idle_cpu_percent,sink_p50_us,sink_p99_us,join_cpu_us\n");
    }
    std::fprintf(f, "%s,%d,%d,%.1f,%.1f,%.1f,%.1f,%.1f,%d,%.1f,%.1f,%.1f,%.1f,%.0f,%.0f,%.2f,%.1f,%.1f,%.1f\n",
                 r.target.c_str(), r.n, r.joined, r.joinMs, r.firstP50, r.firstP99, r.lastP50, r.lastP99, r.lost,
                 r.oneWayP50, r.oneWayP99, r.pingPongP50, r.pingPongP99, r.bytesPerClient, r.rssPerClient,
                 r.idleCpuPercent, r.sinkP50, r.sinkP99, r.joinCpuUs);
    std::fclose(f);
    std::printf("%-8s N=%-6d joined %d in %.0f ms (host CPU %.1f us a join); last receiver p50 %.0f us p99 %.0f us (first p50 %.0f); lost %d;"
                " one-way p50 %.1f p99 %.1f us (ping-pong floor %.1f / %.1f, epoll sink %.1f / %.1f); %.0f B/client anon,"
                " %.0f B rss; idle CPU %.2f%%\n",
                r.target.c_str(), r.n, r.joined, r.joinMs, r.joinCpuUs, r.lastP50, r.lastP99, r.firstP50, r.lost,
                r.oneWayP50, r.oneWayP99, r.pingPongP50, r.pingPongP99, r.sinkP50, r.sinkP99, r.bytesPerClient, r.rssPerClient,
                r.idleCpuPercent);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    o.host = (std::filesystem::path(argv[0]).parent_path() / "bench_host").string();
    o.floor = (std::filesystem::path(argv[0]).parent_path() / "bench_floor").string();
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
            o.targets.clear();
            std::istringstream names(value);
            for (std::string name; std::getline(names, name, ',');) {
                o.targets.push_back(name);
            }
        } else if (key == "--out") {
            o.out = value;
        } else if (key == "--host") {
            o.host = value;
        } else if (key == "--floor") {
            o.floor = value;
        } else if (key == "--ncat") {
            o.ncat = value;
        } else if (key == "--connect") {
            o.connect = value;
        } else if (key == "--from") {
            o.from = value;
        } else if (key == "--host-cpus") {
            o.hostCpus = value;
        } else if (key == "--host-netns") {
            o.hostNetns = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    o.messages = std::clamp(o.messages, 1, static_cast<int>(bench::maxSequence));
    in_addr parsed{};
    if (inet_pton(AF_INET, o.connect.c_str(), &parsed) != 1) {
        std::fprintf(stderr, "--connect %s is no IPv4 address\n", o.connect.c_str());
        return 2;
    }
    hostAddress = parsed.s_addr;
    if (!o.from.empty()) {
        const auto slash = o.from.find('/');
        if (slash == std::string::npos || inet_pton(AF_INET, o.from.substr(0, slash).c_str(), &parsed) != 1 ||
            (sourceCount = static_cast<std::uint32_t>(std::stoul(o.from.substr(slash + 1)))) == 0) {
            std::fprintf(stderr, "--from takes ADDRESS/COUNT\n");
            return 2;
        }
        firstSource = ntohl(parsed.s_addr);
    }
    std::filesystem::create_directories(o.out);
    // One end of every connection; the host, a child, inherits the limit.
    if (!bench::RaiseDescriptorLimit(static_cast<rlim_t>(o.n + 4096))) {
        // Without CAP_SYS_RESOURCE the hard limit stands: all of it, if it
        // holds the receivers, and the host's own caps say what it takes.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(o.n) + 64) {
            std::fprintf(stderr, "RLIMIT_NOFILE: hard limit %llu, cannot be raised to %d\n",
                         static_cast<unsigned long long>(limit.rlim_max), o.n + 4096);
            return 1;
        }
        std::fprintf(stderr, "RLIMIT_NOFILE: hard limit %llu stands, not raised to %d\n",
                     static_cast<unsigned long long>(limit.rlim_max), o.n + 4096);
    }
    for (const auto& target : o.targets) {
        if (target != "ours" && target != "raw" && target != "floor" && target != "ncat") {
            std::fprintf(stderr, "unknown target %s\n", target.c_str());
            return 2;
        }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Result pingPong;
    MeasurePingPong(o, pingPong);
    MeasureSink(o, pingPong);
    for (const auto& target : o.targets) {
        Result r = target == "ours"  ? RunOurs(o)
                   : target == "raw" ? RunPlainHost(o, "ours-raw", {o.host, "ours", std::to_string(o.port + 3)},
                                                    o.port + 3, 1, true)
                   : target == "floor"
                       ? RunPlainHost(o, "floor", {o.floor, std::to_string(o.port + 4)}, o.port + 4, 0, false)
                       : RunNcat(o);
        r.pingPongP50 = pingPong.pingPongP50;
        r.pingPongP99 = pingPong.pingPongP99;
        r.sinkP50 = pingPong.sinkP50;
        r.sinkP99 = pingPong.sinkP99;
        Append(o, r);
    }
    CoUninitialize();
    return 0;
}
