// What the fakes saw, in order, across objects and threads, as
// "<object>.<Method>" ("client.Close", "device.Release", "lock.Enter"), so a
// test can check the order of a teardown.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace chat::fakes {

class EventLog {
public:
    void Add(std::string_view object, std::string_view method);
    void Clear();
    std::vector<std::string> All() const;
    // The events whose method is one of `methods`, from the first event equal
    // to `from` on (from the start when `from` is empty).
    std::vector<std::string> Of(const std::vector<std::string_view>& methods, std::string_view from = {}) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

EventLog& Events();

}  // namespace chat::fakes
