#include "com/class_registry.h"

#include "dplay/class_factories.h"

#include <com_class_override.h>
#include <dplay8.h>

#include <mutex>
#include <utility>
#include <vector>

namespace platform::com {
namespace {

struct Registration {
    CLSID clsid;
    ClassFactory factory;
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> classes;

    Registry()
    {
        classes.push_back({CLSID_DirectPlay8Server, dplay::create_server_object});
        classes.push_back({CLSID_DirectPlay8Client, dplay::create_client_object});
        classes.push_back({CLSID_DirectPlay8Address, dplay::create_address_object});
    }
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

}  // namespace

ClassFactory find_class(REFCLSID clsid)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const Registration& entry : r.classes) {
        if (entry.clsid == clsid) {
            return entry.factory;
        }
    }
    return {};
}

ClassFactory replace_class(REFCLSID clsid, ClassFactory factory)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Registration& entry : r.classes) {
        if (entry.clsid == clsid) {
            return std::exchange(entry.factory, std::move(factory));
        }
    }
    r.classes.push_back({clsid, std::move(factory)});
    return {};
}

}  // namespace platform::com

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
