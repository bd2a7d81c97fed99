#include <chat_test_support/emulated_link.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace chat_test {

namespace {

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The hardware address of `ns`'s link0, or empty.
std::string LinkAddress(const std::string& ns)
{
    std::string text;
    const std::string command = "ip netns exec " + ns + " cat /sys/class/net/link0/address 2>/dev/null";
    if (FILE* out = ::popen(command.c_str(), "r"); out != nullptr) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) {
            text = line;
        }
        ::pclose(out);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Reads from `fd` until `text` has come (true) or a second has passed.
bool ReadUntil(int fd, const std::string& text, std::string& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buffer[512];
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

EmulatedLink::EmulatedLink() : EmulatedLink(Conditions{}) {}

EmulatedLink::EmulatedLink(const Conditions& conditions) : conditions_(conditions)
{
    if (::geteuid() != 0) {
        error_ = "network namespaces need root";
        return;
    }
    // Unique per process and object: tests of several processes run side by side.
    static std::atomic<int> made{0};
    const std::string id = std::to_string(::getpid()) + "x" + std::to_string(made++);
    dir_ = "/tmp/dp8link" + id;
    if (!Run("mkdir -p " + dir_)) {
        error_ = "mkdir " + dir_;
        return;
    }
    auto run = [&](const std::string& command) {
        if (!Run(command)) {
            error_ = command;
            return false;
        }
        return true;
    };
    for (int i = 0; i < 2; ++i) {
        const std::string ns = "dp8e" + std::to_string(i) + "x" + id;
        const std::string sw = dir_ + "/switch" + std::to_string(i);
        machines_.push_back(ns);
        // The switch runs in the machine's namespace, so its tap interface
        // is made there; its socket is a file, reachable from anywhere.
        if (!run("ip netns add " + ns) ||
            !run("ip netns exec " + ns + " vde_switch -d -s " + sw + " -t link0 -p " + sw + ".pid")) {
            return;
        }
        // The daemon makes its tap interface after it has gone to the
        // background: on a busy machine, a while after.
        for (int tries = 0; tries < 250 && !Run("ip -n " + ns + " link show link0"); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!run("ip -n " + ns + " link set lo up") ||
            !run("ip -n " + ns + " addr add " + Address(static_cast<std::size_t>(i)) + "/24 dev link0") ||
            !run("ip -n " + ns + " link set link0 up")) {
            return;
        }
    }
    if (!run("wirefilter --daemon --pidfile " + dir_ + "/filter.pid -M " + dir_ + "/filter -v " + dir_ +
             "/switch0:" + dir_ + "/switch1")) {
        return;
    }
    // Each machine knows the other's hardware address, as across a routed
    // path: the loss set for the link is the packets', not address
    // resolution's, which would otherwise hold packets back by the second.
    for (int i = 0; i < 2; ++i) {
        const std::string other = LinkAddress(machines_[static_cast<std::size_t>(1 - i)]);
        const std::string command = "ip -n " + machines_[static_cast<std::size_t>(i)] + " neigh replace " +
                                    Address(static_cast<std::size_t>(1 - i)) + " lladdr " + other +
                                    " dev link0 nud permanent";
        if (other.empty() || !Run(command)) {
            error_ = command;
            return;
        }
    }
    // The filter's management socket comes once it runs.
    for (int i = 0; i < 100 && ::access((dir_ + "/filter").c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = Set(conditions_);
    if (!ready_ && error_.empty()) {
        error_ = "wirefilter's management socket";
    }
}

EmulatedLink::~EmulatedLink()
{
    for (const char* name : {"filter", "switch0", "switch1"}) {
        std::ifstream file(dir_ + "/" + name + ".pid");
        pid_t pid = 0;
        if (file >> pid && pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    for (const std::string& ns : machines_) {
        Run("ip netns del " + ns);
    }
    if (!dir_.empty()) {
        Run("rm -rf " + dir_);
    }
}

std::vector<std::string> EmulatedLink::In(std::size_t machine, std::vector<std::string> command) const
{
    command.insert(command.begin(), {"/usr/sbin/ip", "netns", "exec", machines_.at(machine)});
    return command;
}

bool EmulatedLink::Cut() { return Command("loss 100"); }

bool EmulatedLink::Mend() { return Set(conditions_); }

bool EmulatedLink::Set(const Conditions& c)
{
    std::string delay = std::to_string(c.delay_ms);
    if (c.jitter_ms > 0) {
        delay += "+" + std::to_string(c.jitter_ms);
    }
    return Command("delay " + delay) && Command("loss " + std::to_string(c.loss_percent));
}

// One command on the filter's management console, which answers each with
// "1000 Success" or an error code.
bool EmulatedLink::Command(const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = dir_ + "/filter";
    if (fd < 0 || path.size() >= sizeof to.sun_path) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    path.copy(to.sun_path, path.size());
    std::string seen;
    const std::string sent = line + "\n";
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                    ReadUntil(fd, "$ ", seen) &&
                    ::write(fd, sent.data(), sent.size()) == static_cast<ssize_t>(sent.size()) &&
                    ReadUntil(fd, "1000 Success", seen);
    ::close(fd);
    if (!ok) {
        error_ = "wirefilter: " + line + ": " + seen;
    }
    return ok;
}

}  // namespace chat_test
