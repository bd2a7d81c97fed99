/*
 * Implements joining and leaving the multithreaded apartment, and creating objects by class id.
 * Each thread counts its own joins; only its first join and its last leave change the process-wide
 * member count, which CoCreateInstance requires to be nonzero.
 */
#include "com/class_registry.h"
#include "com/guarded.h"

#include <objbase.h>

#include <atomic>

namespace {

// Threads of the process that have joined the multithreaded apartment. While
// any has, every thread may create objects, as in the real apartment.
std::atomic<int> apartment_members{0};
thread_local int thread_joins = 0;

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr || dwCoInit != COINIT_MULTITHREADED) {
        return E_INVALIDARG;
    }
    // The count grows even when S_FALSE is returned, so a thread that joined twice stays a member
    // until its second CoUninitialize.
    if (thread_joins++ > 0) {
        return S_FALSE;
    }
    apartment_members.fetch_add(1);
    return S_OK;
}

void CoUninitialize()
{
    if (thread_joins == 0) {
        return;
    }
    if (--thread_joins == 0) {
        apartment_members.fetch_sub(1);
    }
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (apartment_members.load() == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    const HRESULT hr = platform::com::guarded([&] {
        const platform::com::ClassFactory factory = platform::com::find_class(rclsid);
        return factory ? factory(riid, ppv) : REGDB_E_CLASSNOTREG;
    });
    // A factory may store a pointer and then fail or throw; the caller still gets null with the
    // error.
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}
