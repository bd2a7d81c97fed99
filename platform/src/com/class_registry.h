// The in-process classes CoCreateInstance can make.
#pragma once

#include <objbase.h>

#include <functional>
#include <span>

namespace platform::com {

using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

struct ClassEntry {
    CLSID clsid;
    HRESULT (*create)(REFIID riid, void** ppv);
};

// The classes this process is built with, handed to the registry when it is
// first used. Declared here, defined by the layer that implements them, so
// the registry knows none of them.
std::span<const ClassEntry> provided_classes();

// The factory for `clsid`, or an empty function when none is registered.
ClassFactory find_class(REFCLSID clsid);

// Replaces the factory for `clsid` and returns the one it replaced (empty
// when there was none); an empty factory unregisters the class.
ClassFactory replace_class(REFCLSID clsid, ClassFactory factory);

}  // namespace platform::com
