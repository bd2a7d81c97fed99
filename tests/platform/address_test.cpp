// The address object as the programs use it: components in, components and
// URL out, copies; and every method, and the layer's own making of
// addresses, when memory runs out.
#include "apartment.h"
#include "dplay/address/address_endpoint.h"

#include <chat_fakes/failing_allocations.h>
#include <dpaddr.h>
#include <dplay8.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A string as the programs pass it: 16-bit units, the zero unit included
// when `terminated`.
Bytes units(std::u16string_view text, bool terminated = true)
{
    Bytes out;
    for (char16_t u : text) {
        // Low byte first, as the units lie in memory on a little-endian machine: 'l' becomes 6C
        // 00.
        out.push_back(static_cast<BYTE>(u & 0xFF));
        out.push_back(static_cast<BYTE>(u >> 8));
    }
    // Leaving the zero unit off makes the malformed strings that the address must refuse.
    if (terminated) {
        out.insert(out.end(), {0, 0});
    }
    return out;
}

// One byte per character and a single NUL, for DPNA_DATATYPE_STRING_ANSI. High bytes pass through
// unchanged.
Bytes ansi(std::string_view text, bool terminated = true)
{
    Bytes out(text.begin(), text.end());
    if (terminated) {
        out.push_back(0);
    }
    return out;
}

// The four bytes as they lie in memory, which is the form both AddComponent and the read calls
// use.
Bytes dword(DWORD value)
{
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The 16 bytes of the structure itself, not its text form.
Bytes guid(const GUID& g)
{
    Bytes out(sizeof g);
    std::memcpy(out.data(), &g, sizeof g);
    return out;
}

// The whole URL of an address that has only the TCP/IP provider, 65 characters long. The braces of
// the GUID appear escaped, as %7B and %7D; tests append further components after a semicolon.
const char* const tcpip_url_head = "x-directplay:/provider=%7BEBFE7BA0-628D-11D2-AE0F-006097B01411%7D";

// Gives each test a new, empty address and holds one reference to it. A test that releases the
// address itself must set address_ to null, or TearDown releases it a second time.
class AddressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CoCreateInstance(CLSID_DirectPlay8Address, nullptr, CLSCTX_INPROC_SERVER, IID_IDirectPlay8Address,
                                   reinterpret_cast<void**>(&address_)),
                  S_OK);
    }
    void TearDown() override
    {
        // Null when creation failed or the test has let go of the address already.
        if (address_ != nullptr) {
            EXPECT_EQ(address_->Release(), 0u) << "a reference leaked";
        }
    }

    // Passes the length in bytes, so a string's terminator counts as part of the data.
    HRESULT add(const char16_t* key, const Bytes& data, DWORD type)
    {
        return address_->AddComponent(key, data.data(), static_cast<DWORD>(data.size()), type);
    }

    struct Component {
        DWORD type;
        Bytes data;
    };

    // Both calls of the read protocol; nullopt when the key is absent.
    static std::optional<Component> read(IDirectPlay8Address* address, const char16_t* key)
    {
        // Both out values start at zero: with no buffer the size passed in has to say that there
        // is no room.
        DWORD size = 0;
        DWORD type = 0;
        const HRESULT first = address->GetComponentByName(key, nullptr, &size, &type);
        if (first == DPNERR_DOESNOTEXIST) {
            return std::nullopt;
        }
        // An empty value is complete after the first call, so it is returned as a component with
        // no bytes, distinct from an absent key.
        if (first == S_OK) {
            EXPECT_EQ(size, 0u) << "only an empty value fits no buffer";
            return Component{type, {}};
        }
        EXPECT_EQ(first, DPNERR_BUFFERTOOSMALL);
        // The buffer is exactly the size the first call asked for, and the second call has to
        // confirm both that size and the type.
        Component c{0, Bytes(size)};
        EXPECT_EQ(address->GetComponentByName(key, c.data.data(), &size, &c.type), S_OK);
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(c.type, type);
        return c;
    }
    std::optional<Component> read(const char16_t* key) { return read(address_, key); }

    static std::string url(IDirectPlay8Address* address)
    {
        // The count covers the NUL in both calls. The terminator is checked and then removed, so
        // callers compare plain text.
        DWORD chars = 0;
        EXPECT_EQ(address->GetURLA(nullptr, &chars), DPNERR_BUFFERTOOSMALL);
        std::string text(chars, '?');
        EXPECT_EQ(address->GetURLA(text.data(), &chars), S_OK);
        EXPECT_EQ(chars, text.size());
        EXPECT_EQ(text.back(), '\0');
        text.pop_back();
        return text;
    }
    std::string url() { return url(address_); }

    // As a member it is constructed before SetUp creates the address and destroyed after TearDown
    // has released it.
    Apartment apartment_;
    IDirectPlay8Address* address_ = nullptr;
};

// One call to AddComponent and its outcome. Refused cases leave the last two fields at their
// defaults, which are not looked at then.
struct AddCase {
    const char* what;
    const char16_t* key;
    Bytes data;
    DWORD type;
    HRESULT expected;
    // What reading the key back gives when the add succeeded.
    DWORD stored_type = 0;
    Bytes stored = {};
};

// Names the case in test listings and failures.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.what; }

// Joins the fixture to the table, so each case starts from an empty address of its own.
class AddComponentCases : public AddressTest, public ::testing::WithParamInterface<AddCase> {};

// Because the address starts empty, a refused add must leave the key absent. An accepted one is
// compared with the stored form, which can differ from the form passed in.
TEST_P(AddComponentCases, ResultAndWhatIsStored)
{
    const AddCase& c = GetParam();
    EXPECT_EQ(add(c.key, c.data, c.type), c.expected);
    const std::optional<Component> stored = read(c.key);
    if (SUCCEEDED(c.expected)) {
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, c.stored_type);
        EXPECT_EQ(stored->data, c.stored);
    } else {
        EXPECT_FALSE(stored.has_value()) << "a refused component must not be kept";
    }
}

// Nine units and the zero unit, 20 bytes. The odd-sized case below adds one byte to make 21.
const Bytes localhost = units(u"localhost");

// The standard keys insist on their type: a string for the host name, four bytes for the port, a
// GUID for the provider. ANSI host names are stored as 16-bit strings, each byte widened by
// itself, so A4 becomes A4 00. Strings are cut at their first zero unit; the explicit length of 10
// keeps the one inside local\0host from ending the test data early. The two-byte port FE 08 spells
// 2302 but is refused for its size. Other keys accept binary data, even empty, but not 65536 bytes
// of it.
INSTANTIATE_TEST_SUITE_P(
    Address, AddComponentCases,
    ::testing::Values(
        AddCase{"hostname_as_programs_build_it", DPNA_KEY_HOSTNAME, localhost, DPNA_DATATYPE_STRING, S_OK,
                DPNA_DATATYPE_STRING, localhost},
        AddCase{"hostname_without_zero_unit", DPNA_KEY_HOSTNAME, units(u"localhost", false), DPNA_DATATYPE_STRING,
                DPNERR_INVALIDPARAM},
        AddCase{"hostname_odd_size", DPNA_KEY_HOSTNAME, [] { Bytes b = localhost; b.push_back(0); return b; }(),
                DPNA_DATATYPE_STRING, DPNERR_INVALIDPARAM},
        AddCase{"hostname_single_byte", DPNA_KEY_HOSTNAME, Bytes{0}, DPNA_DATATYPE_STRING, DPNERR_INVALIDPARAM},
        AddCase{"hostname_empty_data", DPNA_KEY_HOSTNAME, Bytes{}, DPNA_DATATYPE_STRING, DPNERR_INVALIDPARAM},
        AddCase{"hostname_ends_at_first_zero_unit", DPNA_KEY_HOSTNAME, units(std::u16string_view(u"local\0host", 10)),
                DPNA_DATATYPE_STRING, S_OK, DPNA_DATATYPE_STRING, units(u"local")},
        AddCase{"hostname_empty_string", DPNA_KEY_HOSTNAME, units(u""), DPNA_DATATYPE_STRING, S_OK,
                DPNA_DATATYPE_STRING, units(u"")},
        AddCase{"hostname_ansi", DPNA_KEY_HOSTNAME, ansi("127.0.0.1"), DPNA_DATATYPE_STRING_ANSI, S_OK,
                DPNA_DATATYPE_STRING, units(u"127.0.0.1")},
        AddCase{"hostname_ansi_high_bytes_stay_bytes", DPNA_KEY_HOSTNAME, ansi("\xA4\xA4"),
                DPNA_DATATYPE_STRING_ANSI, S_OK, DPNA_DATATYPE_STRING, Bytes{0xA4, 0, 0xA4, 0, 0, 0}},
        AddCase{"hostname_ansi_without_nul", DPNA_KEY_HOSTNAME, ansi("host", false), DPNA_DATATYPE_STRING_ANSI,
                DPNERR_INVALIDPARAM},
        AddCase{"hostname_as_dword", DPNA_KEY_HOSTNAME, dword(1), DPNA_DATATYPE_DWORD, DPNERR_INVALIDPARAM},
        AddCase{"port_dword", DPNA_KEY_PORT, dword(2302), DPNA_DATATYPE_DWORD, S_OK, DPNA_DATATYPE_DWORD,
                dword(2302)},
        AddCase{"port_two_bytes", DPNA_KEY_PORT, Bytes{0xFE, 0x08}, DPNA_DATATYPE_DWORD, DPNERR_INVALIDPARAM},
        AddCase{"port_eight_bytes", DPNA_KEY_PORT, Bytes(8, 0), DPNA_DATATYPE_DWORD, DPNERR_INVALIDPARAM},
        AddCase{"port_as_string", DPNA_KEY_PORT, units(u"2302"), DPNA_DATATYPE_STRING, DPNERR_INVALIDPARAM},
        AddCase{"device_as_guid", DPNA_KEY_DEVICE, guid(CLSID_DP8SP_TCPIP), DPNA_DATATYPE_GUID, S_OK,
                DPNA_DATATYPE_GUID, guid(CLSID_DP8SP_TCPIP)},
        AddCase{"provider_as_string", DPNA_KEY_PROVIDER, units(u"tcpip"), DPNA_DATATYPE_STRING,
                DPNERR_INVALIDPARAM},
        AddCase{"guid_short", u"custom", Bytes(15, 0), DPNA_DATATYPE_GUID, DPNERR_INVALIDPARAM},
        AddCase{"own_key_binary", u"custom", Bytes{1, 2, 3}, DPNA_DATATYPE_BINARY, S_OK, DPNA_DATATYPE_BINARY,
                Bytes{1, 2, 3}},
        AddCase{"own_key_empty_binary", u"custom", Bytes{}, DPNA_DATATYPE_BINARY, S_OK, DPNA_DATATYPE_BINARY,
                Bytes{}},
        AddCase{"unknown_data_type", u"custom", Bytes{1, 2, 3, 4}, 9, DPNERR_INVALIDPARAM},
        AddCase{"empty_name", u"", dword(1), DPNA_DATATYPE_DWORD, DPNERR_INVALIDPARAM},
        AddCase{"oversized_value", u"custom", Bytes(64 * 1024, 7), DPNA_DATATYPE_BINARY, DPNERR_INVALIDPARAM}));

// Every call that lacks what it needs, or asks for what is not there, is
// refused with its own code and changes nothing.
TEST_F(AddressTest, RefusalsLeaveTheAddressEmpty)
{
    // Shared by the calls below through their captures. A valid port is used so that a refusal can
    // only come from the argument under test.
    const DWORD port = 2302;
    DWORD size = 0;
    DWORD type = 0;
    GUID sp = GUID_NULL;
    char text[64];
    struct Case {
        const char* what;
        std::function<HRESULT(IDirectPlay8Address*)> call;
        HRESULT expected;
    };
    // Three kinds of refusal are told apart: a missing pointer gives DPNERR_INVALIDPOINTER, a
    // value of the wrong size DPNERR_INVALIDPARAM, and something not set DPNERR_DOESNOTEXIST. Null
    // data counts as a missing pointer only when its size is not zero.
    const Case cases[] = {
        {"a component without a name",
         [&](auto* a) { return a->AddComponent(nullptr, &port, sizeof port, DPNA_DATATYPE_DWORD); },
         DPNERR_INVALIDPOINTER},
        {"a component whose data is missing but sized",
         [&](auto* a) { return a->AddComponent(DPNA_KEY_PORT, nullptr, sizeof port, DPNA_DATATYPE_DWORD); },
         DPNERR_INVALIDPOINTER},
        // No data and no size: nothing to read, and not a valid value either.
        {"a port of no bytes", [&](auto* a) { return a->AddComponent(DPNA_KEY_PORT, nullptr, 0, DPNA_DATATYPE_DWORD); },
         DPNERR_INVALIDPARAM},
        {"a hostname of no bytes",
         [&](auto* a) { return a->AddComponent(DPNA_KEY_HOSTNAME, nullptr, 0, DPNA_DATATYPE_STRING); },
         DPNERR_INVALIDPARAM},
        {"reading a component not there",
         [&](auto* a) { return a->GetComponentByName(DPNA_KEY_PORT, nullptr, &size, &type); }, DPNERR_DOESNOTEXIST},
        {"reading the provider before one is set",
         [&](auto* a) { return a->GetComponentByName(DPNA_KEY_PROVIDER, nullptr, &size, &type); },
         DPNERR_DOESNOTEXIST},
        {"reading without a name", [&](auto* a) { return a->GetComponentByName(nullptr, nullptr, &size, &type); },
         DPNERR_INVALIDPOINTER},
        {"reading without a size", [&](auto* a) { return a->GetComponentByName(DPNA_KEY_PORT, nullptr, nullptr, &type); },
         DPNERR_INVALIDPOINTER},
        {"reading without a type", [&](auto* a) { return a->GetComponentByName(DPNA_KEY_PORT, nullptr, &size, nullptr); },
         DPNERR_INVALIDPOINTER},
        {"the provider before one is set", [&](auto* a) { return a->GetSP(&sp); }, DPNERR_DOESNOTEXIST},
        {"setting no provider", [](auto* a) { return a->SetSP(nullptr); }, DPNERR_INVALIDPOINTER},
        {"the provider into nowhere", [](auto* a) { return a->GetSP(nullptr); }, DPNERR_INVALIDPOINTER},
        {"the URL without its size", [&](auto* a) { return a->GetURLA(text, nullptr); }, DPNERR_INVALIDPOINTER},
        {"a copy into nowhere", [](auto* a) { return a->Duplicate(nullptr); }, DPNERR_INVALIDPOINTER},
    };
    // All cases run on the same address, so a call that wrongly stored something could also upset
    // a later one, such as reading the port.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(address_), c.expected) << c.what;
    }
    // The bare head means that no component was kept.
    EXPECT_EQ(url(), "x-directplay:/");
}

// The second value comes in as ANSI and replaces one given in 16-bit units. The URL shows the key
// just once, so the old value is gone and not merely hidden.
TEST_F(AddressTest, AddingAKeyAgainReplacesItsValue)
{
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, units(u"first"), DPNA_DATATYPE_STRING), S_OK);
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, ansi("second"), DPNA_DATATYPE_STRING_ANSI), S_OK);
    EXPECT_EQ(read(DPNA_KEY_HOSTNAME)->data, units(u"second"));
    EXPECT_EQ(url(), "x-directplay:/hostname=second");
}

// Sets the provider through its key and reads it through GetSP; the ServiceProvider test goes the
// opposite way. Both routes must reach the same value.
TEST_F(AddressTest, ProviderComponentIsTheServiceProvider)
{
    ASSERT_EQ(add(DPNA_KEY_PROVIDER, guid(CLSID_DP8SP_TCPIP), DPNA_DATATYPE_GUID), S_OK);
    GUID sp = GUID_NULL;
    ASSERT_EQ(address_->GetSP(&sp), S_OK);
    EXPECT_EQ(sp, CLSID_DP8SP_TCPIP);
    EXPECT_EQ(url(), tcpip_url_head);
}

TEST_F(AddressTest, ComponentCountIsBounded)
{
    // Adds k0, k1 and so on until one is refused. The 10000 only ends the loop if there is no
    // bound, in which case hr is still S_OK and the check below fails.
    HRESULT hr = S_OK;
    int added = 0;
    for (; added < 10000 && SUCCEEDED(hr); ++added) {
        std::u16string key = u"k";
        for (char digit : std::to_string(added)) {
            key += static_cast<char16_t>(digit);
        }
        hr = add(key.c_str(), dword(1), DPNA_DATATYPE_DWORD);
    }
    // The counter has moved on once more after the refused add, so the number in the message
    // includes that attempt.
    EXPECT_EQ(hr, DPNERR_INVALIDPARAM) << "still accepting after " << added << " components";
    // A full address still takes new values for the keys it holds.
    EXPECT_EQ(add(u"k0", dword(2), DPNA_DATATYPE_DWORD), S_OK);
    // The value must be the new 2, not the 1 stored in the loop.
    EXPECT_EQ(read(u"k0")->data, dword(2));
}

TEST_F(AddressTest, GetComponentByNameTwoCallProtocol)
{
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, localhost, DPNA_DATATYPE_STRING), S_OK);
    // 20 bytes, the zero unit included.
    const auto needed = static_cast<DWORD>(localhost.size());

    DWORD size = 0;
    DWORD type = 0;
    EXPECT_EQ(address_->GetComponentByName(DPNA_KEY_HOSTNAME, nullptr, &size, &type), DPNERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(type, DPNA_DATATYPE_STRING);

    // One byte short: nothing written, the size needed again.
    Bytes buffer(needed + 8, 0xEE);
    // The size is both input and output: 19 goes in as the room available and 20 comes back as the
    // room needed.
    size = needed - 1;
    EXPECT_EQ(address_->GetComponentByName(DPNA_KEY_HOSTNAME, buffer.data(), &size, &type), DPNERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, needed);
    // Comparing the whole buffer with its filler also catches a value written in part.
    EXPECT_EQ(buffer, Bytes(needed + 8, 0xEE));

    // A larger buffer: the value, its size, and nothing past it.
    size = static_cast<DWORD>(buffer.size());
    // 28 goes in and 20 comes out, so on success the size is that of the value, not of the buffer.
    EXPECT_EQ(address_->GetComponentByName(DPNA_KEY_HOSTNAME, buffer.data(), &size, &type), S_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + needed), localhost);
    // The eight spare bytes must still hold the filler.
    EXPECT_EQ(Bytes(buffer.begin() + needed, buffer.end()), Bytes(8, 0xEE));
}

TEST_F(AddressTest, ServiceProvider)
{
    GUID sp = GUID_NULL;
    ASSERT_EQ(address_->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
    ASSERT_EQ(address_->GetSP(&sp), S_OK);
    EXPECT_EQ(sp, CLSID_DP8SP_TCPIP);
    // What SetSP stored must also be readable as an ordinary component of type GUID.
    const std::optional<Component> provider = read(DPNA_KEY_PROVIDER);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->type, DPNA_DATATYPE_GUID);
    EXPECT_EQ(provider->data, guid(CLSID_DP8SP_TCPIP));

    // A null GUID is a value like others: GetSP then succeeds, where an address with no provider
    // set answers DPNERR_DOESNOTEXIST. The variable still holds the TCP/IP GUID at this point, so
    // the comparison shows that it was overwritten.
    ASSERT_EQ(address_->SetSP(&GUID_NULL), S_OK);
    ASSERT_EQ(address_->GetSP(&sp), S_OK);
    EXPECT_EQ(sp, GUID_NULL);
}

// Compares the two right after copying, then changes the port on the copy and the host name on the
// original, and looks at each from the other side.
TEST_F(AddressTest, DuplicateIsAnIndependentCopy)
{
    ASSERT_EQ(address_->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, localhost, DPNA_DATATYPE_STRING), S_OK);
    ASSERT_EQ(add(DPNA_KEY_PORT, dword(2302), DPNA_DATATYPE_DWORD), S_OK);

    IDirectPlay8Address* copy = nullptr;
    ASSERT_EQ(address_->Duplicate(&copy), S_OK);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, address_);
    EXPECT_EQ(url(copy), url());

    const DWORD other_port = 47624;
    ASSERT_EQ(copy->AddComponent(DPNA_KEY_PORT, &other_port, sizeof other_port, DPNA_DATATYPE_DWORD), S_OK);
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, units(u"elsewhere"), DPNA_DATATYPE_STRING), S_OK);
    // The original keeps its port and the copy its host name, so neither change reached the other
    // object.
    EXPECT_EQ(read(DPNA_KEY_PORT)->data, dword(2302));
    EXPECT_EQ(read(copy, DPNA_KEY_HOSTNAME)->data, localhost);

    // The copy lives on by itself once the original is gone.
    EXPECT_EQ(address_->Release(), 0u);
    // TearDown would otherwise release the address again after its last reference has gone.
    address_ = nullptr;
    // Built after the original is gone: the copied provider and host name, with the port that was
    // changed on the copy.
    EXPECT_EQ(url(copy), std::string(tcpip_url_head) + ";hostname=localhost;port=47624");
    EXPECT_EQ(copy->Release(), 0u);
}

// Components are joined by semicolons after the head, and the port is written in decimal.
TEST_F(AddressTest, UrlOfAHostAddress)
{
    ASSERT_EQ(address_->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, units(u"127.0.0.1"), DPNA_DATATYPE_STRING), S_OK);
    ASSERT_EQ(add(DPNA_KEY_PORT, dword(2302), DPNA_DATATYPE_DWORD), S_OK);
    EXPECT_EQ(url(), std::string(tcpip_url_head) + ";hostname=127.0.0.1;port=2302");
}

TEST_F(AddressTest, GetURLABufferProtocol)
{
    ASSERT_EQ(address_->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
    // 65 characters and the NUL make 66.
    const auto needed = static_cast<DWORD>(std::strlen(tcpip_url_head) + 1);

    DWORD chars = 0;
    EXPECT_EQ(address_->GetURLA(nullptr, &chars), DPNERR_BUFFERTOOSMALL);
    EXPECT_EQ(chars, needed);

    std::string buffer(needed + 4, '#');
    // 65 would hold the text but not its NUL, so it must be refused and 66 given back.
    chars = needed - 1;
    EXPECT_EQ(address_->GetURLA(buffer.data(), &chars), DPNERR_BUFFERTOOSMALL);
    EXPECT_EQ(chars, needed);
    EXPECT_EQ(buffer, std::string(needed + 4, '#')) << "nothing may be written into too small a buffer";

    chars = needed;
    EXPECT_EQ(address_->GetURLA(buffer.data(), &chars), S_OK);
    EXPECT_EQ(chars, needed);
    EXPECT_STREQ(buffer.c_str(), tcpip_url_head);
    // STREQ stops at the NUL, so the four characters past the end are checked separately.
    EXPECT_EQ(buffer.substr(needed), "####");
}

// A host name and the text expected after "hostname=" in the URL; the test puts the fixed part in
// front.
struct UrlCase {
    const char* what;
    Bytes hostname;
    DWORD type;
    const char* expected;
};

// Names the case in test listings and failures.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.what; }

// Each case gets an empty address, so the host name is the URL's only component.
class UrlEscapes : public AddressTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UrlEscapes, HostnameAsItAppearsInTheUrl)
{
    // Semicolon, equals sign, space, percent sign and bytes such as A5 and 5C turn into a percent
    // sign and two hex digits, while letters, digits, dots, hyphens and colons stay. So "a;b=c d"
    // reads a%3Bb%3Dc%20d, and "::1" is unchanged.
    ASSERT_EQ(add(DPNA_KEY_HOSTNAME, GetParam().hostname, GetParam().type), S_OK);
    EXPECT_EQ(url(), std::string("x-directplay:/hostname=") + GetParam().expected);
}

// Separators inside a value must not read as the next component.
INSTANTIATE_TEST_SUITE_P(
    Address, UrlEscapes,
    ::testing::Values(UrlCase{"name", units(u"chat-host.example"), DPNA_DATATYPE_STRING, "chat-host.example"},
                      UrlCase{"ipv6", units(u"::1"), DPNA_DATATYPE_STRING, "::1"},
                      UrlCase{"separators", units(u"a;b=c d"), DPNA_DATATYPE_STRING, "a%3Bb%3Dc%20d"},
                      UrlCase{"percent", units(u"100%"), DPNA_DATATYPE_STRING, "100%25"},
                      UrlCase{"big5_bytes", ansi("\xA5\x5C"), DPNA_DATATYPE_STRING_ANSI, "%A5%5C"},
                      UrlCase{"empty", units(u""), DPNA_DATATYPE_STRING, ""}));

// Out of memory at any one allocation a method makes, non-throwing or
// throwing: the method returns E_OUTOFMEMORY, hands out nothing and leaves
// the address as it was. A copy left half made would leak; the sanitizer
// build's leak check catches that.
struct OutOfMemoryCase {
    const char* what;
    // A plain function pointer, so the entries are lambdas without captures. Only a call that
    // creates an address uses `made`; the others leave it null.
    HRESULT (*call)(IDirectPlay8Address* address, IDirectPlay8Address** made);
    // False claims that the method makes no allocation at all, so one added to it later fails the
    // test.
    bool allocates;
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.what; }

// The data the calls pass, made before any allocation fails.
const char16_t other_host[] = u"elsewhere";
// sizeof counts the terminator of these arrays: 10 bytes here, and 20 for the 16-bit name above.
const char ansi_host[] = "192.0.2.7";
const BYTE blob[] = {1, 2, 3, 4, 5, 6, 7, 8};

// The calls pass constant data and use buffers on the stack, so the allocations being failed are
// those of the method itself.
const OutOfMemoryCase out_of_memory_cases[] = {
    {"set_sp", [](IDirectPlay8Address* a, IDirectPlay8Address**) { return a->SetSP(&CLSID_DP8SP_TCPIP); }, false},
    {"get_sp",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         GUID sp;
         return a->GetSP(&sp);
     },
     false},
    {"add_new_key",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         // This key is not among those that fill() adds, so a new entry has to be made.
         return a->AddComponent(u"another", blob, sizeof blob, DPNA_DATATYPE_BINARY);
     },
     true},
    {"add_replacing_a_string",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         return a->AddComponent(DPNA_KEY_HOSTNAME, other_host, sizeof other_host, DPNA_DATATYPE_STRING);
     },
     true},
    {"add_ansi_string",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         return a->AddComponent(DPNA_KEY_HOSTNAME, ansi_host, sizeof ansi_host, DPNA_DATATYPE_STRING_ANSI);
     },
     true},
    {"get_component",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         // 64 bytes are ample for the 20-byte host name, so a full read takes place and not just a
         // size query.
         BYTE buffer[64];
         DWORD size = sizeof buffer;
         DWORD type = 0;
         return a->GetComponentByName(DPNA_KEY_HOSTNAME, buffer, &size, &type);
     },
     false},
    {"duplicate", [](IDirectPlay8Address* a, IDirectPlay8Address** made) { return a->Duplicate(made); }, true},
    {"get_url",
     [](IDirectPlay8Address* a, IDirectPlay8Address**) {
         // Large enough for the filled address, as the run in which nothing fails must return
         // S_OK.
         char text[512];
         DWORD chars = sizeof text;
         return a->GetURLA(text, &chars);
     },
     true},
};

// Runs `call` with each of its allocations of the kind failing in turn, then
// once with none failing, and hands each result to `check` with whether an
// allocation failed; returns how many did.
template <class Failing, class Call, class Check>
int FailEachAllocation(Call&& call, Check&& check)
{
    // Only picks the wording of the trace; the kind of allocation that fails is decided by the
    // type `Failing`.
    const bool throwing = std::is_same_v<Failing, chat::fakes::ScopedFailingThrowingAllocations>;
    SCOPED_TRACE(throwing ? "throwing new" : "non-throwing new");
    // `skip` is the number of allocations let through before the one that fails. A call that makes
    // three fails at 0, 1 and 2, gets through at 3, and the result is 3. Since the loop ends at
    // the first run without a failure, a call that allocates nothing returns 0.
    for (int skip = 0;; ++skip) {
        SCOPED_TRACE("allocation " + std::to_string(skip));
        bool failed = false;
        // The inner block ends the failing before `check` runs, as the checks allocate too, for
        // the URL and for messages.
        auto result = [&] {
            Failing failing(1, skip);
            auto r = call();
            // Must be read while `failing` still exists. Nothing pending means that the planned
            // failure was used up during the call.
            failed = Failing::Pending() == 0;
            return r;
        }();
        check(result, failed);
        if (!failed) {
            return skip;
        }
    }
}

// Runs one call of the table against a filled address, once for each kind of allocation.
class AddressOutOfMemory : public AddressTest, public ::testing::WithParamInterface<OutOfMemoryCase> {
protected:
    // A component of every kind, so that copying the address and writing
    // its URL allocate all they can.
    void fill()
    {
        // The provider, a string, a number and a binary value under a key of its own.
        ASSERT_EQ(address_->SetSP(&CLSID_DP8SP_TCPIP), S_OK);
        ASSERT_EQ(add(DPNA_KEY_HOSTNAME, localhost, DPNA_DATATYPE_STRING), S_OK);
        ASSERT_EQ(add(DPNA_KEY_PORT, dword(2302), DPNA_DATATYPE_DWORD), S_OK);
        ASSERT_EQ(add(u"custom", Bytes{9, 9}, DPNA_DATATYPE_BINARY), S_OK);
    }

    // On a freshly filled address; the number of allocations failed.
    template <class Failing>
    int fail_each_allocation()
    {
        // The last run for one kind of allocation succeeds and may have changed the address, so
        // the next kind needs a new one. TearDown leaves address_ pointing at the released object;
        // SetUp has to follow directly to replace it.
        TearDown();
        SetUp();
        fill();
        // Taken before any allocation fails, as the reference for what "unchanged" means.
        const std::string before = url();
        struct Result {
            HRESULT hr;
            IDirectPlay8Address* made;
        };
        return FailEachAllocation<Failing>(
            [&] {
                // Starting from E_FAIL and null, neither success nor a copy can be reported unless
                // the call itself produced it.
                Result r{E_FAIL, nullptr};
                r.hr = GetParam().call(address_, &r.made);
                return r;
            },
            [&](const Result& r, bool failed) {
                if (failed) {
                    // After a failure three things must hold: the code is E_OUTOFMEMORY, no object
                    // was handed out, and the URL is the same as before. The address stays in use
                    // for the next round, so each failure also builds on those before it.
                    EXPECT_EQ(r.hr, E_OUTOFMEMORY);
                    EXPECT_EQ(r.made, nullptr);
                    EXPECT_EQ(url(), before);
                } else {
                    EXPECT_EQ(r.hr, S_OK);
                }
                // The copy from the successful run belongs to the test and would otherwise count
                // as a leak.
                if (r.made != nullptr) {
                    r.made->Release();
                }
            });
    }
};

TEST_P(AddressOutOfMemory, AnyFailingAllocationGivesOutOfMemoryAndChangesNothing)
{
    // The two kinds are added up because a method may use just one of them; either is enough to
    // show that it allocates.
    const int failed = fail_each_allocation<chat::fakes::ScopedFailingAllocations>() +
                       fail_each_allocation<chat::fakes::ScopedFailingThrowingAllocations>();
    // Checked in both directions: a method expected to allocate must have had at least one
    // failure, and the rest none.
    EXPECT_EQ(failed > 0, GetParam().allocates) << failed << " allocations failed";
}

INSTANTIATE_TEST_SUITE_P(Address, AddressOutOfMemory, ::testing::ValuesIn(out_of_memory_cases));

// The layer makes an address for each message it hands a handler, on its
// own threads: out of memory there is no address, never an exception.
template <class Failing>
int MakeAddressFailingEachAllocation()
{
    // Made outside the failing scope, so only the work of make_address is put to the test.
    const auto endpoint = platform::net::Endpoint::v4({192, 0, 2, 7}, 2302);
    return FailEachAllocation<Failing>([&] { return platform::dplay::make_address(endpoint); },
                                       [](IDirectPlay8Address* made, bool failed) {
                                           // No address exactly when an allocation failed: a
                                           // failure may not go unreported, and without one an
                                           // address must come back. Releasing it keeps the
                                           // successful run from leaking.
                                           EXPECT_EQ(made == nullptr, failed);
                                           if (made != nullptr) {
                                               made->Release();
                                           }
                                       });
}

TEST(AddressForAMessage, RunningOutOfMemoryGivesNone)
{
    // A count of zero would mean that nothing had failed and so nothing was tested; make_address
    // has to meet both kinds of failure.
    EXPECT_GT(MakeAddressFailingEachAllocation<chat::fakes::ScopedFailingAllocations>(), 0);
    EXPECT_GT(MakeAddressFailingEachAllocation<chat::fakes::ScopedFailingThrowingAllocations>(), 0);
}

}  // namespace
