// Reference counting and QueryInterface for objects with one interface.
#pragma once

#include "com/guarded.h"

#include <objbase.h>

#include <atomic>
#include <new>

namespace platform::com {

template <class Interface, const IID& InterfaceId>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == InterfaceId) {
            AddRef();
            *ppv = static_cast<Interface*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// Hands a freshly made object (one reference) to the caller as `riid`.
template <class Object>
HRESULT hand_out(Object* object, REFIID riid, void** ppv)
{
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// A class factory's body: a new `Object`, handed out as `riid`.
template <class Object>
HRESULT create_object(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // The object's constructor may still throw.
    return guarded([&] {
        auto* object = new (std::nothrow) Object();
        if (object == nullptr) {
            return E_OUTOFMEMORY;
        }
        return hand_out(object, riid, ppv);
    });
}

}  // namespace platform::com
