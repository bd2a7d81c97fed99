// How many allocations a probe lets through before the next ones fail, and
// how many of those are still to come; any thread may take one.
#pragma once

#include <atomic>

namespace chat::fakes {

class PendingFailures {
public:
    void Arm(int count, int skip)
    {
        successes_.store(skip);
        failures_.store(count);
    }
    void Disarm()
    {
        failures_.store(0);
        successes_.store(0);
    }
    int Pending() const { return failures_.load(); }

    // Whether this allocation is to fail.
    bool TakeFailure()
    {
        if (failures_.load() == 0 || TakeOne(successes_)) {
            return false;
        }
        return TakeOne(failures_);
    }

private:
    static bool TakeOne(std::atomic<int>& counter)
    {
        int pending = counter.load();
        while (pending > 0) {
            if (counter.compare_exchange_weak(pending, pending - 1)) {
                return true;
            }
        }
        return false;
    }

    std::atomic<int> successes_{0};
    std::atomic<int> failures_{0};
};

}  // namespace chat::fakes
