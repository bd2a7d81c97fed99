// What one step of a machine says follows from it, in order. Kept inline up
// to `Inline` effects, so that the common steps (a received word, a join's
// answer) cost no allocation; a step with more (a tick ending many
// handshakes) spills to the heap instead of writing past the end.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace platform::dplay {

template <class Effect, std::size_t Inline = 4>
class EffectList {
public:
    void push(Effect effect)
    {
        if (spilled_.empty() && size_ < inline_.size()) {
            inline_[size_++] = std::move(effect);
            return;
        }
        if (spilled_.empty()) {
            spilled_.assign(std::make_move_iterator(inline_.begin()), std::make_move_iterator(inline_.end()));
        }
        spilled_.push_back(std::move(effect));
    }

    std::span<const Effect> items() const
    {
        return spilled_.empty() ? std::span<const Effect>(inline_.data(), size_) : std::span<const Effect>(spilled_);
    }

private:
    std::array<Effect, Inline> inline_;
    std::size_t size_ = 0;
    std::vector<Effect> spilled_;
};

}  // namespace platform::dplay
