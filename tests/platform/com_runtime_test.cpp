// CoInitializeEx, CoCreateInstance and the test hook that replaces a class.
#include "apartment.h"

#include <chat_fakes/failing_allocations.h>
#include <com_class_override.h>
#include <dpaddr.h>
#include <dplay8.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <new>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// Stands in for "nothing written": a failing call must overwrite it.
void* const untouched = reinterpret_cast<void*>(0x1);

// {0D6D7A44-2E1E-4B8A-9C55-6F39C1E4B0A1}: registered nowhere.
constexpr CLSID unknown_class = {0x0D6D7A44, 0x2E1E, 0x4B8A, {0x9C, 0x55, 0x6F, 0x39, 0xC1, 0xE4, 0xB0, 0xA1}};

// Hands ppv straight to CoCreateInstance and returns its result unchanged, so a test sees exactly
// what the call wrote there, including on failure.
HRESULT create_address(void** ppv)
{
    return CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address, ppv);
}

// Takes null as well, so a test can call it after a creation that may have failed. Any other value
// must be a real interface pointer, because the call goes through its vtable; the marker
// `untouched` must not end up here.
void release(void* object)
{
    if (object != nullptr) {
        static_cast<IUnknown*>(object)->Release();
    }
}

TEST(ComApartment, CreationNeedsAJoinedThread)
{
    void* object = untouched;
    EXPECT_EQ(create_address(&object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);

    {
        Apartment apartment;
        // Starting from null makes the non-null check below prove that the call wrote a pointer,
        // even if the expectations above have failed.
        object = nullptr;
        ASSERT_EQ(create_address(&object), S_OK);
        ASSERT_NE(object, nullptr);
        // The object is given back inside the block, before the destructor of `apartment` leaves.
        release(object);
    }

    // Leaving takes the permission away again.
    object = untouched;
    EXPECT_EQ(create_address(&object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
}

TEST(ComApartment, JoinsAreCountedPerThread)
{
    // Calls the API directly because the exact success code matters here: S_OK for the first join,
    // S_FALSE for a repeated one. Both are successes, so both need a CoUninitialize; the count on
    // this thread goes 1, 2, then 1 and 0 further down.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);

    // Another thread's first join is its own.
    HRESULT other = E_FAIL;
    // The thread balances its own join, and join() completes before `other` is read, so the plain
    // variable needs no lock.
    std::thread([&] {
        other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);

    void* object = nullptr;
    CoUninitialize();
    EXPECT_EQ(create_address(&object), S_OK) << "one join is still outstanding";
    release(object);

    // Matches the second join. With the count at zero, creation is refused again.
    CoUninitialize();
    object = untouched;
    EXPECT_EQ(create_address(&object), CO_E_NOTINITIALIZED);
}

TEST(ComApartment, ThreadsThatNeverJoinedMayCreateWhileAnotherHasJoined)
{
    // DirectPlay's worker threads create addresses without joining.
    Apartment apartment;
    // Starts as a failure, so S_OK at the end can only have come from the worker. The worker is
    // joined within the same statement, which keeps `apartment` alive for as long as it runs.
    HRESULT hr = E_FAIL;
    std::thread([&] {
        void* object = nullptr;
        hr = create_address(&object);
        release(object);
    }).join();
    EXPECT_EQ(hr, S_OK);
}

TEST(ComApartment, OnlyTheMultithreadedApartmentIsOffered)
{
    // No CoUninitialize follows, since a refused join leaves nothing to balance.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_INVALIDARG);
    void* object = untouched;
    EXPECT_EQ(create_address(&object), CO_E_NOTINITIALIZED) << "a refused join must not count";
}

// One row of the table below. It holds pointers to the ids, not copies, so they must have static
// storage: the rows are kept until the tests run.
struct CreateCase {
    const char* what;
    const CLSID* clsid;
    bool with_outer;
    DWORD context;
    const IID* iid;
    HRESULT expected;
};

// Names the case in test listings and failures.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.what; }

class CoCreateInstanceCases : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CoCreateInstanceCases, ResultAndOutput)
{
    const CreateCase& c = GetParam();
    Apartment apartment;
    // Stays null unless the row asks for an outer object, so the single creation call below serves
    // both kinds of row.
    void* outer_object = nullptr;
    if (c.with_outer) {
        ASSERT_EQ(create_address(&outer_object), S_OK);
    }

    void* object = untouched;
    const HRESULT hr = CoCreateInstance(*c.clsid, static_cast<IUnknown*>(outer_object), c.context, *c.iid, &object);
    EXPECT_EQ(hr, c.expected);
    // Branches on the expected result, not the actual one, so a wrong hr is still checked against
    // the output the row calls for.
    if (SUCCEEDED(c.expected)) {
        EXPECT_NE(object, nullptr);
        EXPECT_NE(object, untouched);
        release(object);
    } else {
        EXPECT_EQ(object, nullptr);
    }
    release(outer_object);
}

// The context only has to include the in-process bit: combined with the two server bits it
// succeeds, while CLSCTX_LOCAL_SERVER alone or 0 gives the same REGDB_E_CLASSNOTREG as an unknown
// class. A known class asked for an interface it lacks gives E_NOINTERFACE instead.
INSTANTIATE_TEST_SUITE_P(
    Com, CoCreateInstanceCases,
    ::testing::Values(
        CreateCase{"address", &CLSID_DirectPlay8Address, false, CLSCTX_INPROC_SERVER, &IID_IDirectPlay8Address, S_OK},
        CreateCase{"address_as_unknown", &CLSID_DirectPlay8Address, false, CLSCTX_INPROC_SERVER, &IID_IUnknown, S_OK},
        CreateCase{"wider_context", &CLSID_DirectPlay8Address, false,
                   CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &IID_IDirectPlay8Address, S_OK},
        CreateCase{"outer_object", &CLSID_DirectPlay8Address, true, CLSCTX_INPROC_SERVER, &IID_IDirectPlay8Address,
                   CLASS_E_NOAGGREGATION},
        CreateCase{"local_server_only", &CLSID_DirectPlay8Address, false, CLSCTX_LOCAL_SERVER,
                   &IID_IDirectPlay8Address, REGDB_E_CLASSNOTREG},
        CreateCase{"no_context", &CLSID_DirectPlay8Address, false, 0, &IID_IDirectPlay8Address,
                   REGDB_E_CLASSNOTREG},
        CreateCase{"unknown_class", &unknown_class, false, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
        CreateCase{"wrong_interface", &CLSID_DirectPlay8Address, false, CLSCTX_INPROC_SERVER,
                   &IID_IDirectPlay8Server, E_NOINTERFACE}));

TEST(CoCreateInstance, NullOutputPointer)
{
    // Everything but the output pointer is valid, so E_POINTER can only be about that pointer.
    Apartment apartment;
    EXPECT_EQ(CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                               nullptr),
              E_POINTER);
}

// Each allocation of a creation failing in turn, of either kind: out of
// memory and nothing handed out, never an exception.
template <class Failing>
void CreateWithEachAllocationFailing(const CLSID& clsid, const IID& iid)
{
    // Has no upper bound; it ends at the first run whose failure is never reached. For a creation
    // that makes two allocations, skip 0 fails the first, skip 1 the second, and skip 2 leaves the
    // failure pending, so S_OK is expected and the function returns.
    for (int skip = 0;; ++skip) {
        void* object = untouched;
        HRESULT hr;
        bool untaken;
        {
            // The guard covers the creation alone. It is gone before the expectations run, as
            // those may allocate too.
            Failing failing(1, skip);
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object);
            // Has to be read while the guard is alive. A failure still pending means the creation
            // got by without reaching it.
            untaken = Failing::Pending() > 0;
        }
        if (untaken) {
            EXPECT_EQ(hr, S_OK);
            release(object);
            return;
        }
        // Here the failure was used up, so a creation that swallowed it and reported success is
        // caught as well.
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << skip;
        EXPECT_EQ(object, nullptr) << "allocation " << skip;
    }
}

TEST(CoCreateInstance, RunningOutOfMemoryGivesOutOfMemory)
{
    Apartment apartment;
    const std::pair<const CLSID*, const IID*> classes[] = {
        {&CLSID_DirectPlay8Server, &IID_IDirectPlay8Server},
        {&CLSID_DirectPlay8Client, &IID_IDirectPlay8Client},
        {&CLSID_DirectPlay8Address, &IID_IDirectPlay8Address},
    };
    // Three classes with two guards each make six sweeps, each counting from skip 0 again.
    for (const auto& [clsid, iid] : classes) {
        CreateWithEachAllocationFailing<chat::fakes::ScopedFailingAllocations>(*clsid, *iid);
        CreateWithEachAllocationFailing<chat::fakes::ScopedFailingThrowingAllocations>(*clsid, *iid);
    }
}

TEST(CoCreateInstance, AnExceptionFromAFactoryBecomesAResult)
{
    Apartment apartment;
    {
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void. std::bad_alloc is the one exception here that maps to E_OUTOFMEMORY; the
        // runtime_error below becomes E_FAIL.
        platform::testing::ScopedClassOverride guard(unknown_class, [](REFIID, void**) -> HRESULT {
            throw std::bad_alloc();
        });
        void* object = untouched;
        EXPECT_EQ(CoCreateInstance(unknown_class, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  E_OUTOFMEMORY);
        EXPECT_EQ(object, nullptr);
    }
    // Installed after the first guard's block has closed, so the two overrides do not nest.
    platform::testing::ScopedClassOverride guard(unknown_class, [](REFIID, void**) -> HRESULT {
        throw std::runtime_error("any other");
    });
    void* object = untouched;
    EXPECT_EQ(CoCreateInstance(unknown_class, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), E_FAIL);
    EXPECT_EQ(object, nullptr);
}

TEST(ScopedClassOverride, ReplacesTheClassForItsLifetime)
{
    using platform::testing::FailingFactory;
    using platform::testing::ScopedClassOverride;
    Apartment apartment;
    void* object = nullptr;
    {
        ScopedClassOverride outer(CLSID_DirectPlay8Address, FailingFactory(E_OUTOFMEMORY));
        object = untouched;
        EXPECT_EQ(create_address(&object), E_OUTOFMEMORY);
        EXPECT_EQ(object, nullptr);
        {
            // Same class as `outer`, so the latest override wins. Block scope makes the guards end
            // in reverse order, which the restoring depends on.
            ScopedClassOverride inner(CLSID_DirectPlay8Address, FailingFactory(E_ABORT));
            EXPECT_EQ(create_address(&object), E_ABORT);
        }
        EXPECT_EQ(create_address(&object), E_OUTOFMEMORY) << "inner guard must restore the outer stand-in";
    }
    ASSERT_EQ(create_address(&object), S_OK) << "the real class must be back";
    release(object);
}

TEST(ScopedClassOverride, CanRegisterAClassForItsLifetime)
{
    Apartment apartment;
    int calls = 0;
    {
        // Captures `calls` by reference, so the counter is declared before the guard and outlives
        // it.
        platform::testing::ScopedClassOverride guard(unknown_class, [&](REFIID, void** ppv) {
            ++calls;
            *ppv = nullptr;
            return E_NOTIMPL;
        });
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(unknown_class, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), E_NOTIMPL);
    }
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(unknown_class, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // Only the creation under the guard ran the factory; the one after it did not.
    EXPECT_EQ(calls, 1);
}

TEST(ScopedClassOverride, AFailingFactoryNeverHandsOutItsLeftovers)
{
    Apartment apartment;
    // Writes a non-null pointer and then fails. Clearing the output before calling the factory
    // would not be enough: it has to be null after the failure too.
    platform::testing::ScopedClassOverride guard(CLSID_DirectPlay8Address, [](REFIID, void** ppv) {
        *ppv = untouched;
        return E_FAIL;
    });
    void* object = nullptr;
    EXPECT_EQ(create_address(&object), E_FAIL);
    EXPECT_EQ(object, nullptr);
}

TEST(ComObject, QueryInterfaceCountsReferences)
{
    Apartment apartment;
    IDirectPlay8Address* address = nullptr;
    ASSERT_EQ(create_address(reinterpret_cast<void**>(&address)), S_OK);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(address->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // Asking for IUnknown gives the same pointer as the address interface, not a separate object.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(address));

    void* other = untouched;
    EXPECT_EQ(address->QueryInterface(IID_IDirectPlay8Client, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(address->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // One from creation, one from the successful query; failures add none.
    EXPECT_EQ(address->AddRef(), 3u);
    // Both pointers share one count: 3 after AddRef, then 2, 1 and 0. After the last Release
    // neither pointer may be used.
    EXPECT_EQ(address->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(address->Release(), 0u);
}

}  // namespace
