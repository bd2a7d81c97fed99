/*
 * The guard swaps a factory into the class registry and keeps the one it displaced. Its destructor
 * swaps that one back, so nested guards must end in reverse order.
 */
#include <com_class_override.h>

#include "com/class_registry.h"

#include <utility>

namespace platform::testing {

ScopedClassOverride::ScopedClassOverride(REFCLSID clsid, ClassFactory factory)
    : clsid_(clsid), previous_(com::replace_class(clsid, std::move(factory)))
{
}

ScopedClassOverride::~ScopedClassOverride() { com::replace_class(clsid_, std::move(previous_)); }

ClassFactory FailingFactory(HRESULT hr)
{
    return [hr](REFIID, void** ppv) {
        *ppv = nullptr;
        return hr;
    };
}

}  // namespace platform::testing
