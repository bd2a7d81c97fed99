// One visitor from several lambdas, for std::visit over an event variant.
#pragma once

namespace platform::util {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace platform::util
