// The API's GUID and the transport's wire::Guid, field for field: the one
// place where the session layer crosses between the two.
#pragma once

#include "wire/wire.h"

#include <windows.h>

#include <algorithm>
#include <iterator>

namespace platform::dplay {

inline net::wire::Guid to_wire(const GUID& g)
{
    net::wire::Guid w;
    w.data1 = g.Data1;
    w.data2 = g.Data2;
    w.data3 = g.Data3;
    std::copy(std::begin(g.Data4), std::end(g.Data4), w.data4.begin());
    return w;
}

inline GUID to_guid(const net::wire::Guid& w)
{
    GUID g{};
    g.Data1 = w.data1;
    g.Data2 = w.data2;
    g.Data3 = w.data3;
    std::copy(w.data4.begin(), w.data4.end(), std::begin(g.Data4));
    return g;
}

}  // namespace platform::dplay
