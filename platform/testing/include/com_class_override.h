// Test hook: puts a stand-in class in place of a registered one for the
// lifetime of the guard, so every step of a program can be driven through
// its failure paths. Not part of the programs' include path.
#pragma once

#include <objbase.h>

#include <functional>

namespace platform::testing {

using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

class ScopedClassOverride {
public:
    ScopedClassOverride(REFCLSID clsid, ClassFactory factory);
    ~ScopedClassOverride();
    ScopedClassOverride(const ScopedClassOverride&) = delete;
    ScopedClassOverride& operator=(const ScopedClassOverride&) = delete;

private:
    CLSID clsid_;
    ClassFactory previous_;
};

// A factory that fails every creation with `hr`.
ClassFactory FailingFactory(HRESULT hr);

}  // namespace platform::testing
