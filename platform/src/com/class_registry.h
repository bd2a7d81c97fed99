// The in-process classes CoCreateInstance can make.
#pragma once

#include <objbase.h>

#include <functional>

namespace platform::com {

using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// The factory for `clsid`, or an empty function when none is registered.
ClassFactory find_class(REFCLSID clsid);

// Replaces the factory for `clsid` and returns the one it replaced.
ClassFactory replace_class(REFCLSID clsid, ClassFactory factory);

}  // namespace platform::com
