// Drives one address through arbitrary sequences of calls and checks what
// every reader relies on: the read protocols stay consistent, strings stay
// terminated, copies match, and nothing reads past what the caller gave.
#include <dpaddr.h>
#include <dplay8.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A macro for the line number in the report; abort() makes libFuzzer keep
// the input.
#define check(ok) \
    ((ok) ? void() : (std::fprintf(stderr, "address_fuzz: check failed at line %d: %s\n", __LINE__, #ok), std::abort()))

// Four of the five choices name the standard keys, so that steps often meet on the same component.
// The fifth widens up to 80 input bytes to one unit each and drops zeros, since the key is passed
// as a zero-terminated string; it may come out empty.
std::u16string pick_key(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return DPNA_KEY_HOSTNAME;
    case 1:
        return DPNA_KEY_PORT;
    case 2:
        return DPNA_KEY_PROVIDER;
    case 3:
        return DPNA_KEY_DEVICE;
    default: {
        std::u16string key;
        for (BYTE b : in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 80))) {
            if (b != 0) {
                key += static_cast<char16_t>(b);
            }
        }
        return key;
    }
    }
}

// Asks for the length first, then reads into a buffer of just that length. The count includes the
// NUL: an address with no components gives the 14 characters of the bare head and a count of 15.
std::string url_of(IDirectPlay8Address* address)
{
    DWORD chars = 0;
    check(address->GetURLA(nullptr, &chars) == DPNERR_BUFFERTOOSMALL && chars >= 1);
    std::vector<char> text(chars);
    DWORD again = chars;
    check(address->GetURLA(text.data(), &again) == S_OK && again == chars);
    check(text.back() == '\0' && std::strlen(text.data()) + 1 == chars);
    check(std::strncmp(text.data(), "x-directplay:/", 14) == 0);
    return std::string(text.data());
}

void read_back(IDirectPlay8Address* address, const std::u16string& key, FuzzedDataProvider& in)
{
    DWORD size = 0;
    DWORD type = 0;
    const HRESULT first = address->GetComponentByName(key.c_str(), nullptr, &size, &type);
    if (first == DPNERR_DOESNOTEXIST) {
        return;
    }
    // Success without a buffer is right only for a value of no bytes; there is nothing further to
    // read then.
    if (first == S_OK) {
        check(size == 0);
        return;
    }
    check(first == DPNERR_BUFFERTOOSMALL && size > 0);
    // Exactly sized, so that the sanitizer sees any write past the end.
    const DWORD given = in.ConsumeIntegralInRange<DWORD>(0, size + 2);
    // The buffer runs from nothing to two bytes more than needed. For a four-byte value, 3 must
    // give DPNERR_BUFFERTOOSMALL and 4 to 6 must give S_OK, and the size comes back as 4 each
    // time.
    std::vector<BYTE> buffer(given);
    DWORD asked = given;
    const HRESULT hr = address->GetComponentByName(key.c_str(), buffer.data(), &asked, &type);
    check(asked == size);
    check(given < size ? hr == DPNERR_BUFFERTOOSMALL : hr == S_OK);
    if (hr == S_OK && type == DPNA_DATATYPE_STRING) {
        // Indexing from the end is within the buffer, because S_OK was just shown to mean that it
        // holds at least `size` bytes.
        check(size >= 2 && size % 2 == 0 && buffer[size - 2] == 0 && buffer[size - 1] == 0);
    }
    if (hr == S_OK && type == DPNA_DATATYPE_DWORD) {
        check(size == sizeof(DWORD));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Runs once per process, ahead of the first input, so that every run can create its address.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    IDirectPlay8Address* address = nullptr;
    check(CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                           reinterpret_cast<void**>(&address)) == S_OK);

    // An exhausted provider returns the lowest value of a range, so without the second condition
    // the remaining steps would all repeat case 0.
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {
            const std::u16string key = pick_key(in);
            const DWORD type = in.ConsumeIntegralInRange<DWORD>(0, 6);
            // The value in a buffer of exactly its declared size.
            const std::vector<BYTE> value = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 300));
            // For an empty value the input decides between a null pointer and whatever an empty
            // vector gives; a value with bytes is passed by its own pointer.
            const void* pointer = value.empty() && in.ConsumeBool() ? nullptr : value.data();
            // The result is ignored because many of these mixes of key, type and size are refused.
            // What counts is that later steps still find the address consistent.
            address->AddComponent(key.c_str(), pointer, static_cast<DWORD>(value.size()), type);
            break;
        }
        case 1:
            read_back(address, pick_key(in), in);
            break;
        case 2:
            url_of(address);
            break;
        case 3: {
            GUID sp;
            // Near the end of the input fewer than 16 bytes may come back. The GUID is zeroed
            // first so the rest is defined, and memcpy is skipped for an empty vector, whose
            // pointer may be null.
            const std::vector<BYTE> raw = in.ConsumeBytes<BYTE>(sizeof sp);
            std::memset(&sp, 0, sizeof sp);
            if (!raw.empty()) {
                std::memcpy(&sp, raw.data(), raw.size());
            }
            check(address->SetSP(&sp) == S_OK);
            GUID back;
            check(address->GetSP(&back) == S_OK && back == sp);
            break;
        }
        default: {
            IDirectPlay8Address* copy = nullptr;
            check(address->Duplicate(&copy) == S_OK);
            // Equal URLs stand for equal contents; the copy must then go at its first release,
            // having no other owner.
            check(url_of(copy) == url_of(address));
            check(copy->Release() == 0);
            break;
        }
        }
    }
    // Checks the URL once more, as the last step may have been an add that nothing has looked at
    // since.
    url_of(address);
    check(address->Release() == 0);
    return 0;
}
