// One stream connection over loopback, its peer a plain socket that seals
// and opens with the other half of the connection's keys: frames handed out
// while reading is paused and resumed, graceful and abrupt ends each
// reported once with their cause, a peer that stops reading, and frames
// that do not open.
#include "wire/drop_counters.h"
#include "wire/frame_seal.h"
#include "wire/guarded_memory.h"
#include "net/io_engine.h"
#include "net/io_engine_internal.h"
#include "net/stream_connection.h"
#include "net/tcp_connection.h"
#include "net/unfinished_frames.h"
#include "wire/wire.h"
#include "raw_socket.h"
#include "sealed_peer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nettest {
namespace {

using namespace std::chrono_literals;
namespace net = platform::net;
namespace wire = platform::net::wire;
using net::CloseCause;
using SendResult = net::StreamConnection::SendResult;

wire::Frame Data(const std::string& text)
{
    const std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(text.data()), text.size());
    return wire::make_data_frame(std::span(&piece, 1));
}

// The frames as made, plain: what the owner sees at either end.
std::vector<std::byte> Bytes(std::initializer_list<wire::Frame> frames)
{
    std::vector<std::byte> out;
    for (const auto& f : frames) {
        out.insert(out.end(), f.view().begin(), f.view().end());
    }
    return out;
}

// Their size as they travel, each sealed.
std::size_t SealedSize(std::initializer_list<wire::Frame> frames)
{
    std::size_t size = 0;
    for (const auto& f : frames) {
        size += net::FrameSealer::sealed_size(f);
    }
    return size;
}

net::SessionKey Key(std::uint8_t fill)
{
    std::array<std::byte, net::session_key_size> bytes;
    bytes.fill(std::byte{fill});
    return net::SessionKey(bytes);
}

// One direction's key is the other's: the connection sends with what the
// peer opens with.
const net::SessionKeys connection_keys{Key(0xc1), Key(0x9e)};
const net::SessionKeys peer_keys{connection_keys.receive, connection_keys.send};

// Records what the connection hands out, data by its text and any other
// frame as "#<type>"; `on_data` runs inside on_frame.
class Recorded final : public net::StreamConnection::Events {
public:
    net::FrameResult on_frame(const wire::FrameHeader& header, std::span<const std::byte> body) override
    {
        std::function<void()> also;
        {
            std::lock_guard lock(mutex_);
            if (header.type == wire::FrameType::data) {
                texts_.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
            } else {
                texts_.push_back("#" + std::to_string(static_cast<int>(header.type)));
            }
            also = on_data;
        }
        changed_.notify_all();
        if (also) {
            also();
        }
        return net::FrameResult::taken;
    }

    void on_closed(CloseCause cause) override
    {
        {
            std::lock_guard lock(mutex_);
            causes_.push_back(cause);
        }
        changed_.notify_all();
    }

    // Bounds against a hang, as long as a busy machine may need.
    bool WaitTexts(std::size_t n, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return texts_.size() >= n; });
    }
    // The cause of the end, once it has come (bounded).
    std::optional<CloseCause> WaitClosed(std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !causes_.empty(); })) {
            return std::nullopt;
        }
        return causes_.front();
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::size_t Ends()
    {
        std::lock_guard lock(mutex_);
        return causes_.size();
    }

    std::function<void()> on_data;  // set before the connection starts

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<CloseCause> causes_;
};

// A listener on loopback and one raw peer connected to it; the accepted
// connection has its keys, and is not started, so a test may set things up
// first.
class StreamConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    // A fresh listener, peer, connection and recorder, the connection with
    // keys or without; what came before is ended.
    void Open(bool keyed = true)
    {
        End();
        connection_.reset();
        started_ = false;
        events_ = std::make_shared<Recorded>();
        peer_ends_.emplace(peer_keys);
        int error = 0;
        listener_ = net::StreamListener::open(net::io_engine(), net::Endpoint::v4({127, 0, 0, 1}, 0), error);
        ASSERT_TRUE(listener_) << error;
        std::promise<std::shared_ptr<net::StreamConnection>> accepted;
        listener_->start([&accepted, once = std::make_shared<std::once_flag>()](auto connection) {
            std::call_once(*once, [&] { accepted.set_value(std::move(connection)); });
        });
        peer_ = std::make_unique<RawTcp>(listener_->local_endpoint().port(), 4096);
        ASSERT_TRUE(peer_->Connected());
        auto future = accepted.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        connection_ = future.get();
        ASSERT_TRUE(connection_);
        listener_->close();
        blocks_before_keys_ = net::guarded_blocks_in_use();
        if (keyed) {
            connection_->set_keys(connection_keys);
        }
    }

    // As Open, but the connection's kernel buffer for what the peer sends
    // is held at `receive_buffer`: too small for a whole large frame.
    void OpenWithKernelBuffer(int receive_buffer)
    {
        End();
        connection_.reset();
        started_ = false;
        events_ = std::make_shared<Recorded>();
        peer_ends_.emplace(peer_keys);
        const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listening, 0);
        // Accepted connections take it from their listener, before their
        // window is first offered.
        ::setsockopt(listening, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in at = Loopback(0);
        socklen_t size = sizeof at;
        ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listening, 1), 0);
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&at), &size);
        peer_ = std::make_unique<RawTcp>(ntohs(at.sin_port));
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
        ASSERT_GE(accepted, 0);
        asio::ip::tcp::socket socket(net::io_engine().next_context());
        socket.assign(asio::ip::tcp::v4(), accepted);
        net::tune(socket);
        connection_ = net::make_tcp_connection(std::move(socket));
        connection_->set_keys(connection_keys);
    }

    void TearDown() override { End(); }

    void End()
    {
        if (connection_) {
            connection_->abort(CloseCause::local);
            if (!started_) {
                Start();
            }
            events_->WaitClosed();
        }
    }

    void Start()
    {
        started_ = true;
        connection_->start(events_);
    }

    // What the peer sends: the frames sealed in turn, as the connection
    // expects them next.
    std::vector<std::byte> Sealed(std::initializer_list<wire::Frame> frames)
    {
        std::vector<std::byte> out;
        for (const auto& f : frames) {
            const auto sealed = peer_ends_->seal(f);
            out.insert(out.end(), sealed.begin(), sealed.end());
        }
        return out;
    }

    // What the peer read, opened frame by frame in order and made plain
    // again; anything that is not whole sealed frames fails the test.
    std::vector<std::byte> Opened(std::span<const std::byte> got)
    {
        std::vector<std::byte> plain;
        while (!got.empty()) {
            wire::FrameHeader header;
            if (got.size() < wire::frame_header_size || wire::check_frame_header(got, header) != wire::Check::ok ||
                got.size() < wire::frame_header_size + header.body_size) {
                ADD_FAILURE() << "not a whole frame, " << got.size() << " bytes from the end";
                break;
            }
            const auto frame = got.first(wire::frame_header_size + header.body_size);
            const auto body = peer_ends_->open(frame);
            if (!body) {
                ADD_FAILURE() << "a frame that does not open, " << got.size() << " bytes from the end";
                break;
            }
            header.body_size = static_cast<std::uint32_t>(body->size());
            std::array<std::byte, wire::frame_header_size> head;
            wire::write_frame_header(header, head);
            plain.insert(plain.end(), head.begin(), head.end());
            plain.insert(plain.end(), body->begin(), body->end());
            got = got.subspan(frame.size());
        }
        return plain;
    }

    std::shared_ptr<net::StreamListener> listener_;
    std::unique_ptr<RawTcp> peer_;
    std::optional<sealed::Ends> peer_ends_;
    std::shared_ptr<net::StreamConnection> connection_;
    std::shared_ptr<Recorded> events_;
    bool started_ = false;
    std::size_t blocks_before_keys_ = 0;
};

TEST_F(StreamConnectionTest, APausedReaderGetsNothingMoreUntilResumedThenEverythingInOrder)
{
    // Paused from inside the first frame, as an owner whose queue is full.
    // Owned by the callback, which may still be running for the last frame
    // when the test body has returned.
    events_->on_data = [first = std::make_shared<std::atomic<bool>>(true), connection = connection_] {
        if (first->exchange(false)) {
            connection->pause_reading();
        }
    };
    Start();
    ASSERT_TRUE(peer_->Send(Sealed({Data("1"), Data("2"), Data("3")})));
    ASSERT_TRUE(events_->WaitTexts(1));
    ASSERT_TRUE(peer_->Send(Sealed({Data("4"), Data("5")})));
    // Neither what was read with the first frame nor what came after.
    EXPECT_FALSE(events_->WaitTexts(2, 200ms));
    EXPECT_TRUE(connection_->reading_paused());
    // The owner's latest word holds, however soon it follows the one before
    // (frames may slip through between the two).
    connection_->resume_reading();
    connection_->pause_reading();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(connection_->reading_paused());
    const std::size_t slipped = events_->Texts().size();
    EXPECT_FALSE(events_->WaitTexts(slipped + 1, 200ms));

    const auto before = connection_->last_received();
    connection_->resume_reading();
    EXPECT_FALSE(connection_->reading_paused());
    // Silence is counted from the resume, not from the last bytes.
    EXPECT_GT(connection_->last_received(), before);
    ASSERT_TRUE(events_->WaitTexts(5));
    EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    // A resume that follows no pause does not pass for news from the peer.
    const auto quiet = connection_->last_received();
    connection_->resume_reading();
    EXPECT_EQ(connection_->last_received(), quiet);
    EXPECT_EQ(events_->Ends(), 0u);
}

// What the kernel holds unread for the connection: its receive queue, as
// /proc/net/tcp has it; none when no such connection is listed.
std::optional<std::size_t> KernelHoldsNow(const net::StreamConnection& connection)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned local = 0;
        unsigned remote = 0;
        unsigned state = 0;
        unsigned long sending = 0;
        unsigned long holding = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x %8lx:%8lx", &local, &remote, &state, &sending,
                        &holding) == 5 &&
            local == connection.local_endpoint().port() && remote == connection.remote_endpoint().port()) {
            return holding;
        }
    }
    return std::nullopt;
}

// Once it holds `bytes` (bounded), or what it holds then.
std::optional<std::size_t> KernelHolds(const net::StreamConnection& connection, std::size_t bytes)
{
    std::optional<std::size_t> held;
    for (int i = 0; i < 500 && (held = KernelHoldsNow(connection)) != bytes; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return held;
}

// A frame is taken off the kernel only once all of it has come: until then
// the kernel holds it, however much of it is there, and it is no request
// waiting; the pieces that come are still news of the peer. A peer that
// ends its side half-way through one ends the connection.
TEST_F(StreamConnectionTest, AFrameIsTakenFromTheKernelOnlyOnceWhole)
{
    Start();
    const std::string big(wire::max_data_size, 'p');
    const auto bytes = Sealed({Data("before"), Data(big)});
    const std::size_t first = SealedSize({Data("before")});
    const std::span<const std::byte> stream(bytes);
    ASSERT_TRUE(peer_->Send(stream.first(first + 1000)));
    ASSERT_TRUE(events_->WaitTexts(1));
    const auto before = connection_->last_received();
    std::this_thread::sleep_for(20ms);
    const std::size_t allButOne = bytes.size() - first - 1;
    // In segments far smaller than the kernel's buffer, as they come over
    // a network: it holds them all.
    ASSERT_TRUE(peer_->SendInPieces(stream.subspan(first + 1000, allButOne - 1000), 1000));
    EXPECT_FALSE(events_->WaitTexts(2, 200ms));
    EXPECT_EQ(KernelHolds(*connection_, allButOne), allButOne);
    EXPECT_FALSE(connection_->bytes_waiting());
    EXPECT_GT(connection_->last_received(), before);

    ASSERT_TRUE(peer_->Send(stream.last(1)));
    ASSERT_TRUE(events_->WaitTexts(2));
    EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"before", big}));
    EXPECT_EQ(KernelHolds(*connection_, 0), 0u);

    const auto cut = Sealed({Data("cut short")});
    ASSERT_TRUE(peer_->Send(std::span(cut).first(cut.size() - 1)));
    peer_.reset();
    EXPECT_EQ(events_->WaitClosed(), CloseCause::peer_closed);
    EXPECT_EQ(events_->Texts().size(), 2u);
}

// A kernel that cannot hold a frame whole wakes this side before it is:
// the frame is then taken in as it comes, counted against the process's
// budget until it is handed out, and its sender is not left waiting for a
// window that would never open.
TEST_F(StreamConnectionTest, AFrameTheKernelCannotHoldWholeIsTakenInUnderTheBudget)
{
    OpenWithKernelBuffer(4096);
    ASSERT_FALSE(HasFatalFailure());
    Start();
    const std::string big(wire::max_data_size, 'k');
    const auto bytes = Sealed({Data(big), Data("after")});
    const std::size_t first = SealedSize({Data(big)});
    auto& budget = net::UnfinishedFrames::process();
    auto sending = std::async(std::launch::async, [&] { return peer_->Send(std::span(bytes).first(first - 1)); });
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the window stayed shut";
    ASSERT_TRUE(sending.get());
    EXPECT_FALSE(events_->WaitTexts(1, 200ms));
    EXPECT_EQ(budget.held(), first);

    ASSERT_TRUE(peer_->Send(std::span(bytes).subspan(first - 1)));
    ASSERT_TRUE(events_->WaitTexts(2));
    EXPECT_EQ(events_->Texts(), (std::vector<std::string>{big, "after"}));
    EXPECT_EQ(budget.held(), 0u);
}

// The kernel is asked to wake this side only once a frame left with it is
// whole. A wake-up that then finds more to read than it looks at in one go
// takes it all, and once the kernel holds nothing the next wait wakes for
// any frame, however small: a peer that waits for an answer to a small frame
// would otherwise wait for ever.
TEST_F(StreamConnectionTest, AfterAFrameLeftWithTheKernelASmallerOneStillWakesTheReader)
{
    // Room for what the paused reader leaves with the kernel below.
    OpenWithKernelBuffer(1 << 20);
    ASSERT_FALSE(HasFatalFailure());
    Start();
    // One large frame and filling frames after it that end exactly where a
    // single look into the kernel does (128 KiB), then a small one.
    const std::string big(60000, 'b');
    const std::size_t look = 128 * 1024;
    const std::size_t filler_size = SealedSize({Data(std::string(1000, 'f'))});
    std::vector<std::string> fillers;
    std::size_t filled = SealedSize({Data(big)});
    while (look - filled >= 2 * filler_size) {
        fillers.push_back(std::string(1000, static_cast<char>('a' + fillers.size() % 26)));
        filled += filler_size;
    }
    const std::size_t last = look - filled - (filler_size - 1000);
    fillers.push_back(std::string(last, 'z'));
    std::vector<std::byte> bytes = Sealed({Data(big)});
    for (const auto& f : fillers) {
        const auto sealed = Sealed({Data(f)});
        bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    }
    ASSERT_EQ(bytes.size(), look);
    const std::span<const std::byte> stream(bytes);

    // Half of the large frame: left with the kernel, to wake the reader once
    // whole.
    ASSERT_TRUE(peer_->Send(stream.first(30000)));
    EXPECT_EQ(KernelHolds(*connection_, 30000), 30000u);
    connection_->pause_reading();
    ASSERT_TRUE(peer_->Send(stream.subspan(30000)));
    ASSERT_EQ(KernelHolds(*connection_, look), look);
    connection_->resume_reading();
    ASSERT_TRUE(events_->WaitTexts(1 + fillers.size()));

    ASSERT_TRUE(peer_->Send(Sealed({Data("small")})));
    ASSERT_TRUE(events_->WaitTexts(2 + fillers.size()));
    EXPECT_EQ(events_->Texts().back(), "small");
}

TEST_F(StreamConnectionTest, AGracefulEndSendsWhatIsQueuedThenItsLastFrameThenTheEndOfStream)
{
    Start();
    // Likely more than the kernel takes at once, so that some of it queues.
    const std::string big(wire::max_data_size, 'b');
    ASSERT_EQ(connection_->send(Data("a")), SendResult::sent);
    ASSERT_EQ(connection_->send(Data(big)), SendResult::sent);
    ASSERT_EQ(connection_->send(Data(big)), SendResult::sent);
    const auto goodbye = wire::make_frame(wire::Disconnect{0});
    connection_->close_gracefully(goodbye);

    const std::size_t size = SealedSize({Data("a"), Data(big), Data(big), goodbye});
    const auto got = peer_->Receive(size + 1);
    // Everything, in order, and then the end of stream.
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(Opened(got), Bytes({Data("a"), Data(big), Data(big), goodbye}));
    EXPECT_EQ(connection_->send(Data("late")), SendResult::closed);
    // Nothing is seen of what the peer sends while we wait for its end,
    // though it would open.
    ASSERT_TRUE(peer_->Send(Sealed({Data("unseen")})));
    peer_.reset();
    EXPECT_EQ(events_->WaitClosed(), CloseCause::local);
    EXPECT_TRUE(events_->Texts().empty());
}

// A frame handed over to be written later (the join's answer, sent under
// the session's lock) still goes out before everything sent after it.
TEST_F(StreamConnectionTest, AFrameSentSoonStaysAheadOfWhatIsSentAfterIt)
{
    Start();
    const std::vector<std::string> words = {"answer", "broadcast", "another"};
    ASSERT_EQ(connection_->send_soon(Data(words[0])), SendResult::sent);
    ASSERT_EQ(connection_->send(Data(words[1])), SendResult::sent);
    ASSERT_EQ(connection_->send_soon(Data(words[2])), SendResult::sent);
    const auto got = peer_->Receive(SealedSize({Data(words[0]), Data(words[1]), Data(words[2])}));
    EXPECT_EQ(Opened(got), Bytes({Data(words[0]), Data(words[1]), Data(words[2])}));
}

TEST_F(StreamConnectionTest, EveryEndIsReportedOnceWithItsCause)
{
    struct Case {
        const char* what;
        std::function<void(RawTcp& peer, net::StreamConnection& connection)> end;
        CloseCause cause;
        bool before_start = false;
    };
    const Case cases[] = {
        {"the peer closes", [](RawTcp&, net::StreamConnection&) {}, CloseCause::peer_closed},
        {"the peer resets", [](RawTcp& peer, net::StreamConnection&) { peer.Reset(); }, CloseCause::peer_reset},
        {"the peer sends what is not a frame",
         [](RawTcp& peer, net::StreamConnection&) { peer.Send(std::vector<std::byte>(16, std::byte{'x'})); },
         CloseCause::bad_frame},
        {"the owner aborts", [](RawTcp&, net::StreamConnection& c) { c.abort(CloseCause::timed_out); },
         CloseCause::timed_out},
        {"the owner aborts before starting it",
         [](RawTcp&, net::StreamConnection& c) { c.abort(CloseCause::timed_out); }, CloseCause::timed_out, true},
        {"a graceful end the peer never answers",
         [](RawTcp&, net::StreamConnection& c) { c.close_gracefully(std::nullopt); }, CloseCause::local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) {
            Open();
            ASSERT_FALSE(HasFatalFailure());
        }
        if (!c.before_start) {
            Start();
        }
        c.end(*peer_, *connection_);
        if (c.cause == CloseCause::peer_closed || c.cause == CloseCause::peer_reset) {
            peer_.reset();
        }
        if (c.before_start) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(events_->Ends(), 0u);
            Start();
        }
        EXPECT_EQ(events_->WaitClosed(), c.cause);
        // Its keys are wiped and given back as it ends, though its object
        // lives on here.
        EXPECT_EQ(net::guarded_blocks_in_use(), blocks_before_keys_);
        EXPECT_EQ(connection_->send(Data("after")), SendResult::closed);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(events_->Ends(), 1u);
        if (peer_) {
            EXPECT_TRUE(peer_->WaitClosed(20s));
        }
    }
}

TEST_F(StreamConnectionTest, APeerThatStopsReadingIsEndedOnceTheBacklogPassesItsBound)
{
    Start();
    const std::string chunk(16 * 1024, 'c');
    // The peer's small buffer, the kernel's and the bound hold a few MiB at
    // most: well inside this many frames.
    SendResult result = SendResult::sent;
    int sent = 0;
    for (; sent < 2000 && result == SendResult::sent; ++sent) {
        result = connection_->send(Data(chunk));
    }
    EXPECT_EQ(result, SendResult::backlog_full) << sent << " frames";
    EXPECT_EQ(connection_->send(Data(chunk)), SendResult::closed);
    EXPECT_EQ(events_->WaitClosed(), CloseCause::backlog_full);
    EXPECT_TRUE(peer_->WaitClosed(20s));
}

// What a peer, or anyone on the path, can make of the sealed frames: each
// ends the connection at the bad frame, counted as unsealed; what came
// before it reached the owner, nothing of it or after it does.
TEST_F(StreamConnectionTest, AFrameThatDoesNotOpenAsTheNextEndsTheConnectionAndNothingOfItIsSeen)
{
    using Frames = std::vector<std::vector<std::byte>>;
    struct Case {
        const char* what;
        // What the peer sends after its two good frames (`good`, as sent);
        // `peer` seals any more in turn.
        std::function<std::vector<std::byte>(const Frames& good, sealed::Ends& peer)> then;
        bool keyed = true;
        bool stream_ends = false;  // the peer closes its side after them
        CloseCause cause = CloseCause::bad_frame;
        bool unsealed = true;      // counted as a frame that did not open
    };
    const auto join = [](std::initializer_list<std::vector<std::byte>> parts) {
        std::vector<std::byte> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const Case cases[] = {
        {"a byte of its body changed",
         [](const Frames&, sealed::Ends& peer) {
             auto f = peer.seal(Data("third"));
             f[wire::frame_header_size + 1] ^= std::byte{0x01};
             return f;
         }},
        {"a frame sent again", [](const Frames& good, sealed::Ends&) { return good[1]; }},
        {"two frames swapped",
         [&](const Frames&, sealed::Ends& peer) {
             const auto third = peer.seal(Data("third"));
             const auto fourth = peer.seal(Data("fourth"));
             return join({fourth, third});
         }},
        {"cut short, its header saying so, then the end of stream",
         [](const Frames&, sealed::Ends& peer) {
             auto f = peer.seal(Data("third"));
             f.pop_back();
             wire::FrameHeader header;
             EXPECT_EQ(wire::check_frame_header(f, header), wire::Check::ok);
             header.body_size -= 1;
             const std::span<std::byte, wire::frame_header_size> head(f.data(), wire::frame_header_size);
             wire::write_frame_header(header, head);
             return f;
         },
         true, true},
        {"a data frame never sealed",
         // Long enough for a sealed one's size: refused for not opening.
         [](const Frames&, sealed::Ends&) {
             return sealed::bytes_of(Data(std::string(wire::seal_tag_size + 4, 'p')));
         }},
        {"a sealed frame before the connection has keys",
         [](const Frames&, sealed::Ends& peer) { return peer.seal(Data("early")); }, false},
        // Not a frame that failed to open: the peer ended inside it, and
        // nothing of it is handed out.
        {"the end of stream inside a frame",
         [](const Frames&, sealed::Ends& peer) {
             auto f = peer.seal(Data("third"));
             f.pop_back();
             return f;
         },
         true, true, CloseCause::peer_closed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.keyed);
        ASSERT_FALSE(HasFatalFailure());
        Start();
        // Without keys, what may come first is a join request, which is
        // never sealed.
        const Frames good = c.keyed ? Frames{Sealed({Data("first")}), Sealed({Data("second")})}
                                    : Frames{sealed::bytes_of(wire::make_frame(wire::ConnectRequest{})), {}};
        const std::vector<std::string> seen =
            c.keyed ? std::vector<std::string>{"first", "second"}
                    : std::vector<std::string>{"#" + std::to_string(static_cast<int>(wire::FrameType::connect_request))};
        const std::uint64_t unsealed_before = net::drops(net::Drop::frame_unsealed);
        ASSERT_TRUE(peer_->Send(join({good[0], good[1], c.then(good, *peer_ends_)})));
        if (c.stream_ends) {
            peer_.reset();
        }
        EXPECT_EQ(events_->WaitClosed(), c.cause);
        EXPECT_EQ(events_->Texts(), seen);
        EXPECT_EQ(net::drops(net::Drop::frame_unsealed), unsealed_before + (c.unsealed ? 1 : 0));
        if (peer_) {
            EXPECT_TRUE(peer_->WaitClosed(20s));
        }
    }
}

// Before its keys a connection has no session to send in: a frame of a
// sealed type is refused, and nothing of it is written, not even as a
// graceful end's last frame; plain frames still go.
TEST_F(StreamConnectionTest, WithoutKeysAFrameOfASealedTypeIsRefusedAndNothingOfItIsWritten)
{
    Open(false);
    ASSERT_FALSE(HasFatalFailure());
    Start();
    EXPECT_EQ(connection_->send(Data("in the clear")), SendResult::closed);
    EXPECT_EQ(connection_->send_soon(wire::make_keepalive_frame()), SendResult::closed);
    const auto refusal = wire::make_frame(wire::ConnectReject{-1});
    ASSERT_EQ(connection_->send(refusal), SendResult::sent);
    connection_->close_gracefully(wire::make_frame(wire::Disconnect{0}));
    // The refusal alone, then the end of stream.
    const auto expected = Bytes({refusal});
    EXPECT_EQ(peer_->Receive(expected.size() + 1), expected);
    peer_.reset();
    EXPECT_EQ(events_->WaitClosed(), CloseCause::local);
}

}  // namespace
}  // namespace nettest
