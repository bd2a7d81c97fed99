// A TCP connection carrying session frames, and the listener that accepts
// them.
//
// Callbacks come on a thread of the pool, one at a time per connection, and must
// not block. Sends may come from any thread: a frame is written straight to
// the kernel when nothing is queued ahead of it, else queued behind a bounded
// backlog; a connection whose backlog passes the bound is ended, so a peer
// that stops reading never holds up the sender.
#pragma once

#include "wire/close_cause.h"
#include "wire/endpoint.h"
#include "net/io_engine.h"
#include "wire/frame_seal.h"
#include "wire/wire.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::net {

using Clock = std::chrono::steady_clock;

// What the owner made of a frame it was handed.
enum class FrameResult {
    taken,  // read on
    stop,   // read no more: the owner ends the connection
    later,  // not now: the frame is kept and comes again, first, once the
            // owner resumes reading, which it has paused before saying so
};

class StreamConnection {
public:
    class Events {
    public:
        virtual ~Events() = default;
        // A frame whose header passed its checks; `body` lives during the
        // call.
        virtual FrameResult on_frame(const wire::FrameHeader& header, std::span<const std::byte> body) = 0;
        // Exactly once, and last: nothing of the connection calls back later.
        virtual void on_closed(CloseCause cause) = 0;
        // At most once, at start: the first read found no whole frame from
        // the peer (nothing, or a piece of one).
        virtual void on_quiet() {}
    };

    enum class SendResult {
        sent,          // written, or queued to be written in order
        closed,        // the connection is ending; nothing was queued
        backlog_full,  // the bound was passed; the connection is being ended
    };

    // Bytes queued beyond what the kernel holds, per connection.
    static constexpr std::size_t default_backlog_limit = 256 * 1024;
    // A connection with frames queued that the kernel has taken none of
    // for this long (the peer's window shut) ends as one past its backlog.
    static constexpr std::chrono::seconds shut_window_limit{60};
    // A paused connection whose peer has ended its side for this long ends:
    // what it had sent and this side had not yet read is dropped with it.
    static constexpr std::chrono::seconds gone_while_paused_limit{3};
    // A frame is taken from the kernel only once it is whole, unless the
    // kernel cannot hold it whole (its window for the peer fills first):
    // such frames, of every connection of the process together, are held
    // to this (net/unfinished_frames.h).
    static constexpr std::size_t unfinished_frames_budget = 16 * 1024 * 1024;

    virtual ~StreamConnection() = default;

    virtual void start(std::shared_ptr<Events> events) = 0;
    virtual SendResult send(const wire::Frame& frame) = 0;
    // As send, but the kernel is handed the frame on the connection's own
    // thread soon after, never on the caller's: for a caller that holds a
    // lock others wait on. Frames sent after it still go out after it.
    virtual SendResult send_soon(const wire::Frame& frame) = 0;

    // From now on every frame of a sealed type (wire::sealed) is sealed
    // with `keys.send` as it is written, and opened with `keys.receive`
    // before the owner sees it; one that does not open ends the connection
    // (drop frame_unsealed). Until then such frames are refused, and those
    // received end it. Called before start, or from on_frame.
    virtual void set_keys(const SessionKeys& keys) = 0;
    // Stops taking bytes from the kernel, so the peer feels backpressure.
    virtual void pause_reading() = 0;
    virtual void resume_reading() = 0;

    // Sends `last` (if any) after what is queued, then the end of the stream,
    // and waits a short while for the peer to end its side before closing.
    virtual void close_gracefully(std::optional<wire::Frame> last) = 0;
    // Ends at once, resetting the connection.
    virtual void abort(CloseCause cause) = 0;

    virtual Endpoint remote_endpoint() const = 0;
    virtual Endpoint local_endpoint() const = 0;
    virtual Clock::time_point last_received() const = 0;
    // While paused, nothing is received however alive the peer is.
    virtual bool reading_paused() const = 0;
    // Whether bytes from the peer wait in the kernel, not yet read; asks
    // without reading, from any thread.
    virtual bool bytes_waiting() const = 0;
};

// An outgoing connection being made; cancel() gives up on it.
class PendingConnect {
public:
    using Done = std::function<void(std::shared_ptr<StreamConnection> connection, int error)>;

    // Tries each target in turn, each for at most `per_target`, from `local`
    // when given; `done` is called once, on a thread of the pool, with the
    // connection or the last errno value. The connection made is ended by
    // the kernel once what it sent has waited `unacknowledged_limit` for
    // the peer's acknowledgement (0: the kernel's own retries decide).
    // Retransmissions on it, as on every accepted one, are at most a second
    // apart where the kernel can bound them.
    static std::shared_ptr<PendingConnect> start(IoEngine& engine, std::vector<Endpoint> targets,
                                                 std::optional<Endpoint> local, std::chrono::milliseconds per_target,
                                                 std::chrono::milliseconds unacknowledged_limit, Done done);

    virtual ~PendingConnect() = default;
    // When it returns, `done` has been called (with ECANCELED if the attempt
    // was still under way) or never will be.
    virtual void cancel() = 0;
};

// Connections alive in the process, made or accepted, until the last
// reference to each goes: for tests that check none is left behind.
std::size_t live_stream_connections();

class StreamListener {
public:
    // Null when the process was out of descriptors: a waiting connection
    // was accepted and closed at once, and the owner may free one of its own.
    using OnAccept = std::function<void(std::shared_ptr<StreamConnection> connection)>;

    // Listens on `local` (unspecified: every address, IPv6 and IPv4 alike
    // where the machine has IPv6). Null with `error` (errno) on failure.
    static std::shared_ptr<StreamListener> open(IoEngine& engine, const Endpoint& local, int& error);

    virtual ~StreamListener() = default;
    virtual void start(OnAccept on_accept) = 0;
    virtual Endpoint local_endpoint() const = 0;
    // Has the kernel end each connection it accepts from now on once what
    // was sent on it has waited `limit` for the peer's acknowledgement: the
    // peer, its machine or the path is gone, however quiet the peer is. Set
    // before start.
    virtual void end_connections_when_unacknowledged(std::chrono::milliseconds limit) = 0;
    // When it returns, no callback runs and none will start.
    virtual void close() = 0;
};

}  // namespace platform::net
