// The address class's factory, registered with the object model and used
// where the layer makes an address for a message.
#pragma once

#include <objbase.h>

namespace platform::dplay {

HRESULT create_address_object(REFIID riid, void** ppv);

}  // namespace platform::dplay
