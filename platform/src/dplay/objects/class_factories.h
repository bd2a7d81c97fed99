// Factories of the classes this platform provides.
#pragma once

#include <objbase.h>

namespace platform::dplay {

HRESULT create_server_object(REFIID riid, void** ppv);
HRESULT create_client_object(REFIID riid, void** ppv);
HRESULT create_address_object(REFIID riid, void** ppv);

}  // namespace platform::dplay
