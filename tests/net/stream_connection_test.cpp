// One stream connection over loopback, its peer a plain socket: frames
// handed out while reading is paused and resumed, graceful and abrupt ends
// each reported once with their cause, and a peer that stops reading.
#include "net/io_engine.h"
#include "net/stream_connection.h"
#include "net/wire.h"
#include "raw_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

std::vector<std::byte> Bytes(std::initializer_list<wire::Frame> frames)
{
    std::vector<std::byte> out;
    for (const auto& f : frames) {
        out.insert(out.end(), f.view().begin(), f.view().end());
    }
    return out;
}

// Records what the connection hands out; `on_data` runs inside on_frame.
class Recorded final : public net::StreamConnection::Events {
public:
    net::FrameResult on_frame(const wire::FrameHeader& header, std::span<const std::byte> body) override
    {
        std::function<void()> also;
        {
            std::lock_guard lock(mutex_);
            if (header.type == wire::FrameType::data) {
                texts_.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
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

    bool WaitTexts(std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return texts_.size() >= n; });
    }
    // The cause of the end, once it has come (bounded).
    std::optional<CloseCause> WaitClosed(std::chrono::milliseconds limit = 5s)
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
// connection is not started, so a test may set things up first.
class StreamConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    // A fresh listener, peer, connection and recorder.
    void Open()
    {
        connection_.reset();
        events_ = std::make_shared<Recorded>();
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
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        connection_ = future.get();
        ASSERT_TRUE(connection_);
        listener_->close();
    }

    void TearDown() override
    {
        if (connection_) {
            connection_->abort(CloseCause::local);
            events_->WaitClosed();
        }
    }

    void Start() { connection_->start(events_); }

    std::shared_ptr<net::StreamListener> listener_;
    std::unique_ptr<RawTcp> peer_;
    std::shared_ptr<net::StreamConnection> connection_;
    std::shared_ptr<Recorded> events_;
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
    ASSERT_TRUE(peer_->Send(Bytes({Data("1"), Data("2"), Data("3")})));
    ASSERT_TRUE(events_->WaitTexts(1));
    ASSERT_TRUE(peer_->Send(Bytes({Data("4"), Data("5")})));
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

TEST_F(StreamConnectionTest, AGracefulEndSendsWhatIsQueuedThenItsLastFrameThenTheEndOfStream)
{
    Start();
    // Likely more than the kernel takes at once, so that some of it queues.
    const std::string big(100 * 1024, 'b');
    ASSERT_EQ(connection_->send(Data("a")), SendResult::sent);
    ASSERT_EQ(connection_->send(Data(big)), SendResult::sent);
    const auto goodbye = wire::make_frame(wire::Disconnect{0});
    connection_->close_gracefully(goodbye);

    const auto expected = Bytes({Data("a"), Data(big), goodbye});
    const auto got = peer_->Receive(expected.size() + 1);
    EXPECT_EQ(got, expected);  // everything, in order, and then the end of stream
    EXPECT_EQ(connection_->send(Data("late")), SendResult::closed);
    // Nothing is seen of what the peer sends while we wait for its end.
    ASSERT_TRUE(peer_->Send(Bytes({Data("unseen")})));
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
    const auto expected = Bytes({Data(words[0]), Data(words[1]), Data(words[2])});
    EXPECT_EQ(peer_->Receive(expected.size()), expected);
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
        EXPECT_EQ(connection_->send(Data("after")), SendResult::closed);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(events_->Ends(), 1u);
        if (peer_) {
            EXPECT_TRUE(peer_->WaitClosed(5s));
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
    EXPECT_TRUE(peer_->WaitClosed(5s));
}

}  // namespace
}  // namespace nettest
