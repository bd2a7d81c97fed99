// Factories of the object classes this folder provides; the address
// class has its own (dplay/address/address_factory.h).
#pragma once

#include <objbase.h>

namespace platform::dplay {

HRESULT create_server_object(REFIID riid, void** ppv);
HRESULT create_client_object(REFIID riid, void** ppv);

}  // namespace platform::dplay
