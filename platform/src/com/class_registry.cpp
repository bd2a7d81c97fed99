/*
 * Keeps one process-wide table from class id to factory, filled from provided_classes() on first
 * use. Lookups and replacements scan it under a single mutex. Factories are handed out by value,
 * so a caller runs one after the lock is released.
 */
#include "com/class_registry.h"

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
        for (const ClassEntry& entry : provided_classes()) {
            classes.push_back({entry.clsid, entry.create});
        }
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
    // Reached only when the id has no entry. An empty factory is stored too, and find_class then
    // answers as it does for an unknown id.
    r.classes.push_back({clsid, std::move(factory)});
    return {};
}

}  // namespace platform::com
