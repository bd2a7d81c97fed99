#include "net/transport.h"

#include "net/io_engine.h"
#include "net/name_lookup.h"
#include "util/immortal.h"

namespace platform::net {
namespace {

class SystemTransport final : public Transport {
public:
    Clock::time_point now() const override { return Clock::now(); }
    unsigned loops() const override { return io_thread_count(io_engine()); }
    std::shared_ptr<StreamListener> listen(const Endpoint& local, int& error) override
    {
        return StreamListener::open(io_engine(), local, error);
    }
    std::shared_ptr<DatagramSocket> open_datagram(const Endpoint& local, int& error) override
    {
        return DatagramSocket::open(io_engine(), local, error);
    }
    std::shared_ptr<RepeatingTimer> repeat(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        return RepeatingTimer::start(io_engine(), period, std::move(tick));
    }
    std::shared_ptr<PendingConnect> connect(std::vector<Endpoint> targets, std::optional<Endpoint> local,
                                            std::chrono::milliseconds per_target,
                                            std::chrono::milliseconds unacknowledged_limit,
                                            PendingConnect::Done done) override
    {
        return PendingConnect::start(io_engine(), std::move(targets), local, per_target, unacknowledged_limit,
                                     std::move(done));
    }
    std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port) override
    {
        return resolve_host(host, port);
    }
    DescriptorBudget raise_descriptor_limit() override { return net::raise_descriptor_limit(); }
    bool datagram_port_may_be_held(const Endpoint& at) override { return net::datagram_port_may_be_held(at); }
};

}  // namespace

Transport& system_transport()
{
    // The network pool is started here, if it has not been, so that a
    // process that cannot start it fails when its session is made (at
    // Initialize) rather than a call halfway through its work.
    io_engine();
    // Sessions may still be closing at exit, after static destructors ran.
    static util::Immortal<SystemTransport> transport;
    return transport.get();
}

}  // namespace platform::net
