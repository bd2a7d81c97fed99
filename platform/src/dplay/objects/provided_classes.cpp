// The classes this layer provides, as the class registry is handed them.
#include "com/class_registry.h"
#include "dplay/address/address_factory.h"
#include "dplay/objects/class_factories.h"

#include <dplay8.h>

namespace platform::com {

std::span<const ClassEntry> provided_classes()
{
    static constexpr ClassEntry classes[] = {
        {CLSID_DirectPlay8Server, dplay::create_server_object},
        {CLSID_DirectPlay8Client, dplay::create_client_object},
        {CLSID_DirectPlay8Address, dplay::create_address_object},
    };
    return classes;
}

}  // namespace platform::com
