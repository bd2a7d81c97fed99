// Two machines joined by a wire whose delay, loss and outages a test sets,
// for tests that need root: each machine is a network namespace made here
// with one interface on a switch of its own (Debian's vde_switch), and the
// two switches are joined through vde2's wirefilter, which delays and drops
// what crosses it (this kernel has no netem). Machine 0 is 198.18.1.1/24,
// machine 1 198.18.1.2/24. Removing the object stops the switches and the
// filter and removes the namespaces.
#pragma once

#include <string>
#include <vector>

namespace chat_test {

class EmulatedLink {
public:
    struct Conditions {
        int delay_ms = 0;      // each way
        int jitter_ms = 0;     // uniformly either side of the delay; order is kept
        int loss_percent = 0;  // each way
    };

    EmulatedLink();  // a clean link
    explicit EmulatedLink(const Conditions& conditions);
    ~EmulatedLink();
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    // False when a step failed; Error() names it.
    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }

    static std::string Address(std::size_t machine) { return "198.18.1." + std::to_string(machine + 1); }
    // `command` as run on `machine`.
    std::vector<std::string> In(std::size_t machine, std::vector<std::string> command) const;

    // Everything either way is lost until Mend(): an outage that neither
    // side is told of.
    bool Cut();
    // The conditions the link was made with, again.
    bool Mend();
    bool Set(const Conditions& conditions);

private:
    bool Command(const std::string& line);

    Conditions conditions_;
    std::string dir_;
    std::vector<std::string> machines_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace chat_test
