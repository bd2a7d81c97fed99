// No exception crosses an interface method or an entry point: out of memory,
// or anything else that escapes a body, becomes a result code instead.
#pragma once

#include <windows.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace platform::com {

template <class Body>
HRESULT guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error& e) {
        // The process out of descriptors or threads is out of a resource as
        // much as of memory.
        const int code = e.code().value();
        const bool exhausted = e.code().category() == std::generic_category() || e.code().category() == std::system_category();
        return exhausted && (code == EMFILE || code == ENFILE || code == ENOMEM || code == EAGAIN) ? E_OUTOFMEMORY : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace platform::com
