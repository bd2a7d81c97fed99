// The calls the fakes record, as text that names only what is set: each
// argument or field that is not zero, null or empty appears as "name=value",
// in order. A test then states what a call is handed by listing the few
// arguments that matter; leaving the others out says that they are empty.
#pragma once

#include <chat_fakes/fake_directplay.h>

#include <dplay8.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chat::testing {

// Builds one line of text through chained calls: each appender returns the object itself, and a
// value that is zero, null or empty adds nothing. Equality compares the finished text, so an
// expected row must add its fields in the same order as the Recorded overload it is matched with.
// A field set to zero and a field left out compare equal.
class Fields {
public:
    Fields& Number(std::string_view name, std::uint64_t value)
    {
        // With "size", 4 becomes "size=4" and 0 leaves the text as it was. The temporary string is
        // fine here because Add copies the characters before the statement ends.
        return value == 0 ? *this : Add(name, std::to_string(value));
    }
    Fields& Flags(std::string_view name, std::uint64_t value) { return value == 0 ? *this : Add(name, Hex(value)); }
    Fields& Pointer(std::string_view name, const void* value)
    {
        // The address itself is printed in hex, so two records match only when they hold the same
        // pointer within one run.
        return Flags(name, reinterpret_cast<std::uintptr_t>(value));
    }
    Fields& Handler(std::string_view name, PFNDPNMESSAGEHANDLER value)
    {
        // A function pointer does not convert to const void* by itself, so handlers need this
        // method beside Pointer.
        return Flags(name, reinterpret_cast<std::uintptr_t>(value));
    }
    // For the fakes' "was a pointer given" records.
    Fields& Given(std::string_view name, bool given) { return given ? Add(name, "given") : *this; }
    Fields& Guid(std::string_view name, const GUID& value)
    {
        // An all-zero GUID counts as unset, like a zero number.
        if (value == GUID_NULL) {
            return *this;
        }
        // 32 hex digits, four dashes and the terminator take 37 of the 40 characters.
        char text[40];
        std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", value.Data1, value.Data2,
                      value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3], value.Data4[4],
                      value.Data4[5], value.Data4[6], value.Data4[7]);
        return Add(name, text);
    }
    Fields& Text(std::string_view name, std::string_view value) { return value.empty() ? *this : Add(name, value); }
    // Units beyond ASCII as \u and four hex digits.
    Fields& Units(std::string_view name, std::u16string_view value)
    {
        std::string text;
        for (const char16_t unit : value) {
            if (unit < 0x80) {
                text += static_cast<char>(unit);
            } else {
                // A backslash, the u, four digits and the terminator need 7 characters; a 16-bit
                // unit cannot need more digits.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
                text += escaped;
            }
        }
        return Text(name, text);
    }
    // In hex, two digits a byte.
    Fields& Bytes(std::string_view name, std::span<const BYTE> value)
    {
        std::string text;
        // Zero bytes count like the others: the bytes 61 00 00 00 give "61000000". Only a span
        // without bytes leaves no field.
        for (const BYTE b : value) {
            char digits[4];
            std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(b));
            text += digits;
        }
        return Text(name, text);
    }
    Fields& Bytes(std::string_view name, std::string_view value)
    {
        // The view's length is used rather than a terminator, so payloads with zero bytes inside
        // are shown whole.
        return Bytes(name, std::span(reinterpret_cast<const BYTE*>(value.data()), value.size()));
    }
    // The description's fields, each name prefixed with `prefix` and a dot.
    Fields& Description(std::string_view prefix, const DPN_APPLICATION_DESC& d)
    {
        // An owned string, because the views passed below are made from temporaries built by
        // adding to it.
        const std::string p = std::string(prefix) + ".";
        // The session name and password appear as addresses here, not as text. An expected row has
        // to follow this order of fields.
        return Number(p + "dwSize", d.dwSize)
            .Flags(p + "dwFlags", d.dwFlags)
            .Guid(p + "guidInstance", d.guidInstance)
            .Guid(p + "guidApplication", d.guidApplication)
            .Number(p + "dwMaxPlayers", d.dwMaxPlayers)
            .Number(p + "dwCurrentPlayers", d.dwCurrentPlayers)
            .Pointer(p + "pwszSessionName", d.pwszSessionName)
            .Pointer(p + "pwszPassword", d.pwszPassword)
            .Pointer(p + "pvReservedData", d.pvReservedData)
            .Number(p + "dwReservedDataSize", d.dwReservedDataSize)
            .Pointer(p + "pvApplicationReservedData", d.pvApplicationReservedData)
            .Number(p + "dwApplicationReservedDataSize", d.dwApplicationReservedDataSize);
    }

    friend bool operator==(const Fields&, const Fields&) = default;
    // GoogleTest finds this by argument lookup and prints the text in quotes when a comparison
    // fails.
    friend void PrintTo(const Fields& fields, std::ostream* os) { *os << '"' << fields.text_ << '"'; }

private:
    static std::string Hex(std::uint64_t value)
    {
        char text[24];
        // The largest 64-bit value takes "0x", 16 digits and the terminator, 19 of the 24
        // characters.
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
        return text;
    }
    Fields& Add(std::string_view name, std::string_view value)
    {
        // The space goes only between fields, as in "player=1 size=4". Values are not escaped, so
        // a value with a space in it reads like the start of another field.
        text_ += text_.empty() ? "" : " ";
        text_ += name;
        text_ += '=';
        text_ += value;
        return *this;
    }

    std::string text_;
};

// The names of the addresses, in order, joined by commas.
inline std::string AddressNames(const fakes::FakeWorld& world, std::span<IDirectPlay8Address* const> addresses)
{
    std::string names;
    for (IDirectPlay8Address* address : addresses) {
        // The comma is put before each name but the first, so two addresses give "device,remote"
        // and an empty span gives an empty string, which Text then leaves out.
        names += (names.empty() ? "" : ",") + world.NameOf(address);
    }
    return names;
}

inline Fields Recorded(const fakes::InitializeCall& c)
{
    return Fields().Pointer("context", c.context).Handler("handler", c.handler).Flags("flags", c.flags);
}

inline Fields Recorded(const fakes::EnumServiceProvidersCall& c)
{
    Fields fields;
    // A null provider pointer and a pointer to GUID_NULL both end up without a "provider" field.
    if (!c.providerNull) {
        fields.Guid("provider", c.provider);
    }
    return fields.Given("application", !c.applicationNull)
        .Given("buffer", !c.bufferNull)
        .Number("size", c.sizeIn)
        .Given("count", !c.countNull)
        .Flags("flags", c.flags);
}

// The name pointer outlives what it pointed at; the name itself is recorded.
inline Fields Recorded(const fakes::SetServerInfoCall& c)
{
    return Fields()
        .Number("info.dwSize", c.info.dwSize)
        .Flags("info.dwInfoFlags", c.info.dwInfoFlags)
        .Units("info.pwszName", c.name)
        .Pointer("info.pvData", c.info.pvData)
        .Number("info.dwDataSize", c.info.dwDataSize)
        .Flags("info.dwPlayerFlags", c.info.dwPlayerFlags)
        .Pointer("context", c.context)
        .Pointer("handle", c.handle)
        .Flags("flags", c.flags);
}

inline Fields Recorded(const fakes::FakeWorld& world, const fakes::HostCall& c)
{
    // Works on a copy so that the recorded call stays unchanged. With the pointer cleared,
    // Description adds no address for the name; the recorded name follows after the other
    // description fields, and expected rows must list it there.
    DPN_APPLICATION_DESC desc = c.desc;
    desc.pwszSessionName = nullptr;
    return Fields()
        .Description("desc", desc)
        .Units("desc.pwszSessionName", c.sessionName)
        .Text("devices", AddressNames(world, c.devices))
        .Number("deviceCount", c.deviceCount)
        .Pointer("security", c.security)
        .Pointer("credentials", c.credentials)
        .Pointer("playerContext", c.playerContext)
        .Flags("flags", c.flags);
}

inline Fields Recorded(const fakes::SendCall& c)
{
    Fields fields;
    fields.Number("player", c.player);
    // One "size" field for each entry, so the same name may repeat. All sizes come before the
    // first "buffer", and a zero size or an empty buffer adds nothing.
    for (const DWORD size : c.sizes) {
        fields.Number("size", size);
    }
    for (const std::vector<BYTE>& buffer : c.buffers) {
        fields.Bytes("buffer", buffer);
    }
    return fields.Number("count", c.count)
        .Number("timeout", c.timeout)
        .Pointer("context", c.context)
        .Pointer("handle", c.handle)
        .Flags("flags", c.flags);
}

inline Fields Recorded(const fakes::FakeWorld& world, const fakes::EnumHostsCall& c)
{
    return Fields()
        .Description("desc", c.desc)
        .Text("host", world.NameOf(c.host))
        .Text("device", world.NameOf(c.device))
        .Pointer("userData", c.userData)
        .Number("userDataSize", c.userDataSize)
        .Number("enumCount", c.enumCount)
        .Number("retryInterval", c.retryInterval)
        .Number("timeout", c.timeout)
        .Pointer("context", c.context)
        .Pointer("handle", c.handle)
        .Flags("flags", c.flags);
}

inline Fields Recorded(const fakes::FakeWorld& world, const fakes::ConnectCall& c)
{
    // "lockHeld=given" appears only when the record says the lock was held, so an expected row
    // without it states that the lock was free.
    return Fields()
        .Description("desc", c.desc)
        .Text("host", world.NameOf(c.host))
        .Text("device", world.NameOf(c.device))
        .Pointer("security", c.security)
        .Pointer("credentials", c.credentials)
        .Pointer("userData", c.userData)
        .Number("userDataSize", c.userDataSize)
        .Pointer("context", c.context)
        .Pointer("handle", c.handle)
        .Flags("flags", c.flags)
        .Given("lockHeld", c.lockHeld);
}

inline Fields Recorded(const fakes::AddComponentCall& c)
{
    return Fields().Units("name", c.name).Bytes("data", c.data).Number("type", c.type);
}

// Every recorded call of a list, described.
template <class Call>
std::vector<Fields> RecordedAll(const std::vector<Call>& calls)
{
    // The overload is picked by the call's type. Recorded overloads must be declared above this
    // template: the call types live in chat::fakes, so argument lookup would not find a later one
    // in chat::testing.
    std::vector<Fields> out;
    for (const Call& c : calls) {
        out.push_back(Recorded(c));
    }
    return out;
}

// For the calls whose description names addresses, which only the world can turn into names.
template <class Call>
std::vector<Fields> RecordedAll(const fakes::FakeWorld& world, const std::vector<Call>& calls)
{
    std::vector<Fields> out;
    for (const Call& c : calls) {
        out.push_back(Recorded(world, c));
    }
    return out;
}

}  // namespace chat::testing
