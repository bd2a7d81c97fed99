// One address used from several threads at once, as the message handler
// threads and the main thread do.
#include "apartment.h"

#include <dpaddr.h>
#include <dplay8.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Three threads share one address for 2000 rounds each: one replaces the port, one the host name,
// and the third writes the URL, copies the address and reads the port from the copy. Failures go
// into an atomic counter, looked at once all threads are joined.
TEST(AddressConcurrency, WritersReadersAndCopiesDoNotRace)
{
    Apartment apartment;
    IDirectPlay8Address* address = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                               reinterpret_cast<void**>(&address)),
              S_OK);
    ASSERT_EQ(address->SetSP(&CLSID_DP8SP_TCPIP), S_OK);

    constexpr int rounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (DWORD port = 0; port < rounds; ++port) {
            if (FAILED(address->AddComponent(DPNA_KEY_PORT, &port, sizeof port, DPNA_DATATYPE_DWORD))) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            const std::u16string host = i % 2 ? u"127.0.0.1" : u"localhost";
            // The size is in bytes and takes in the closing zero unit: both names have nine units,
            // so each passes 20.
            const auto size = static_cast<DWORD>(2 * host.size() + 2);
            if (FAILED(address->AddComponent(DPNA_KEY_HOSTNAME, host.c_str(), size, DPNA_DATATYPE_STRING))) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            char url[256];
            DWORD chars = sizeof url;
            if (address->GetURLA(url, &chars) != S_OK) {
                ++failures;
            }
            IDirectPlay8Address* copy = nullptr;
            if (address->Duplicate(&copy) != S_OK) {
                ++failures;
                // Without a copy there is nothing to read or release.
                continue;
            }
            DWORD port = 0;
            DWORD size = sizeof port;
            DWORD type = 0;
            // The port may not be there yet; anything but a clean answer is a fault.
            const HRESULT hr = copy->GetComponentByName(DPNA_KEY_PORT, &port, &size, &type);
            if (hr != S_OK && hr != DPNERR_DOESNOTEXIST) {
                ++failures;
            }
            copy->Release();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Zero shows that no thread left a reference on the shared address.
    EXPECT_EQ(address->Release(), 0u);
}

}  // namespace
