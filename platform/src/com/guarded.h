// No exception crosses an interface method or an entry point: out of memory,
// or anything else that escapes a body, becomes a result code instead.
#pragma once

#include <windows.h>

#include <new>

namespace platform::com {

template <class Body>
HRESULT guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace platform::com
