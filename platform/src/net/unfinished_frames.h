// Frames that connections took into this process before they were whole,
// because the kernel could not hold them whole: all of them together are
// held to one budget. Past it, the connection whose frame has waited longest
// is ended, so that peers that never finish a frame cannot keep the room from
// those that do. A frame the kernel holds whole costs nothing here.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace platform::net {

class UnfinishedFrames {
public:
    // A connection that may hold a frame here. Held in line by the frames
    // themselves, oldest first; nothing is allocated for it.
    class Holder {
    public:
        virtual ~Holder() = default;

    protected:
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        friend class UnfinishedFrames;
        // Pushed out to make room: its connection is to end. Asked under
        // the budget's lock; what it returns runs once that is released.
        virtual std::function<void()> pushed_out() = 0;

        Holder* older_ = nullptr;
        Holder* newer_ = nullptr;
        std::size_t bytes_ = 0;  // 0: holds nothing here
    };

    explicit UnfinishedFrames(std::size_t budget) : budget_(budget) {}

    // `holder`, holding nothing yet, takes in a frame of `bytes`, last in
    // line. While that passes the budget, the oldest other holders are
    // pushed out, and stop counting at once: their frames go as their
    // connections end.
    void hold(Holder& holder, std::size_t bytes);
    // Its frame is handed on, or its connection ended; nothing if it holds none.
    void release(Holder& holder);

    std::size_t held() const;
    std::size_t budget() const { return budget_; }

    // The one every connection of the process shares.
    static UnfinishedFrames& process();

private:
    void unlink(Holder& holder);

    const std::size_t budget_;
    mutable std::mutex mutex_;
    Holder* oldest_ = nullptr;
    Holder* newest_ = nullptr;
    std::size_t held_ = 0;
};

}  // namespace platform::net
