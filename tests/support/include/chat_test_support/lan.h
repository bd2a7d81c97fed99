// A local network of machines for tests that need root: existing network
// namespaces, each given one interface on a bridge that lives in a
// namespace of its own. Machine i gets 198.18.0.<i + 1>/24, so the subnet's
// broadcast address is 198.18.0.255. Removing the object removes the bridge
// and the machines' interfaces with it; the machines' namespaces stay.
#pragma once

#include <string>
#include <vector>

namespace chat_test {

class Lan {
public:
    explicit Lan(const std::vector<std::string>& machines);
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    // False when a step failed; Error() names it.
    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }

    static std::string Address(std::size_t machine) { return "198.18.0." + std::to_string(machine + 1); }
    static constexpr const char* broadcast = "198.18.0.255";

private:
    std::string bridge_;
    bool made_ = false;
    bool ready_ = false;
    std::string error_;
};

}  // namespace chat_test
