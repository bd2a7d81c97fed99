/*
 * Builds a small network from Linux namespaces: one namespace of its own holds a bridge, and each
 * machine's namespace, which must already exist, gets a lan0 joined to that bridge by a veth pair.
 * The constructor runs its ip commands in order and stops at the first failure, leaving that
 * command in error_; ready_ is set only after all succeed.
 */
#include <chat_test_support/lan.h>

#include <atomic>
#include <cstdlib>

#include <unistd.h>

namespace chat_test {

namespace {

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

Lan::Lan(const std::vector<std::string>& machines)
{
    // Unique per process and object: tests of several processes run side by side.
    static std::atomic<int> made{0};
    const std::string id = std::to_string(getpid()) + "x" + std::to_string(made++);
    bridge_ = "dp8lan" + id;
    made_ = Run("ip netns add " + bridge_);
    std::vector<std::string> commands = {
        "ip -n " + bridge_ + " link add br0 type bridge",
        "ip -n " + bridge_ + " link set br0 up",
    };
    for (std::size_t i = 0; i < machines.size(); ++i) {
        const std::string port = "p" + std::to_string(i);
        commands.push_back("ip link add lan0 netns " + machines[i] + " type veth peer name " + port + " netns " +
                           bridge_);
        commands.push_back("ip -n " + bridge_ + " link set " + port + " master br0 up");
        commands.push_back("ip -n " + machines[i] + " addr add " + Address(i) + "/24 dev lan0");
        commands.push_back("ip -n " + machines[i] + " link set lan0 up");
    }
    if (!made_) {
        error_ = "ip netns add " + bridge_;
        return;
    }
    for (const std::string& command : commands) {
        if (!Run(command)) {
            error_ = command;
            return;
        }
    }
    ready_ = true;
}

Lan::~Lan()
{
    // Tests made_ rather than ready_, so a half-built network is removed too. The bridge and ports
    // go with their namespace.
    if (made_) {
        Run("ip netns del " + bridge_);
    }
}

}  // namespace chat_test
