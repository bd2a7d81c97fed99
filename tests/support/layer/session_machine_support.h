// Frames and effect descriptions for the session machines' tests and
// fuzzers: effects read as short words ("send:accept", "abort:bad_frame"),
// so a row of a table states what a step did at a glance.
#pragma once

#include "dplay/machines/admission.h"
#include "dplay/machines/join_machine.h"
#include "dplay/machines/names.h"
#include "dplay/machines/wire_guid.h"
#include "wire/names.h"
#include "wire/wire.h"
#include "sealed_peer.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::dplay::testing {

namespace wire = net::wire;

inline constexpr GUID app{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID other_app{0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID instance{0xabcdef01, 0x1234, 0x5678, {8, 7, 6, 5, 4, 3, 2, 1}};

// The body of a frame as the machines see it.
inline std::vector<std::byte> body_of(const wire::Frame& frame)
{
    auto view = frame.view().subspan(wire::frame_header_size);
    return {view.begin(), view.end()};
}

// The key pair of the sessions the host's machine is started with, made
// once: a join request is made for its public half.
inline const std::shared_ptr<const KeyPair>& host_keys()
{
    static const auto keys = make_host_key_pair();
    return keys;
}

// What a joining side learns from the host's answer to make its request.
inline wire::EnumResponse answer_of(const wire::PublicKey& host_key)
{
    wire::EnumResponse answer;
    answer.instance = to_wire(instance);
    answer.application = to_wire(app);
    answer.host_key = host_key;
    return answer;
}

// A joining side for the session hosted with host_keys() (or another
// host's key), asking for `application` and naming `inst`.
inline sealed::Joiner joiner(const GUID& application, const GUID& inst = GUID_NULL, const PasswordKey& password = {},
                             const wire::PublicKey& host_key = host_keys()->public_key)
{
    auto made = sealed::Joiner::make(answer_of(host_key), to_wire(application), to_wire(inst), password);
    if (!made) {
        std::abort();  // a key pair of make_key_pair is always usable
    }
    return std::move(*made);
}

// Of a frame as made here, before any connection sealed it.
inline wire::FrameType type_of(const wire::Frame& frame) { return wire::frame_type(frame); }

inline std::string frame_word(const std::optional<wire::Frame>& frame)
{
    if (!frame) {
        return "";
    }
    const auto body = body_of(*frame);
    switch (type_of(*frame)) {
    case wire::FrameType::connect_request:
        return ":request";
    case wire::FrameType::connect_reply:
        return ":reply";
    case wire::FrameType::connect_confirm:
        return ":confirm";
    case wire::FrameType::connect_accept:
        return ":accept";
    case wire::FrameType::connect_reject: {
        wire::ConnectReject reject;
        wire::decode(body, reject);
        return ":reject(" + std::to_string(static_cast<unsigned long>(static_cast<std::uint32_t>(reject.result))) +
               ")";
    }
    case wire::FrameType::data:
        return ":data";
    case wire::FrameType::keepalive:
        return ":keepalive";
    case wire::FrameType::disconnect:
        return ":goodbye";
    }
    return ":?";
}

inline std::string hresult_word(HRESULT hr)
{
    return std::to_string(static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
}

// An effect's name as the machines give it, with what it carries that a
// table needs to tell apart: "send:accept", "abort:bad_frame",
// "count_drop:silent".
inline std::string describe(const AdmissionEffect& e)
{
    using K = AdmissionEffect::Kind;
    const std::string kind = name(e.kind);
    switch (e.kind) {
    case K::send:
    case K::close_gracefully:
        return kind + frame_word(e.frame);
    case K::abort:
        return kind + ":" + net::name(e.cause);
    case K::destroy_player:
        switch (e.reason) {
        case DPNDESTROYPLAYERREASON_NORMAL:
            return kind + ":normal";
        case DPNDESTROYPLAYERREASON_CONNECTIONLOST:
            return kind + ":lost";
        case DPNDESTROYPLAYERREASON_SESSIONTERMINATED:
            return kind + ":terminated";
        case DPNDESTROYPLAYERREASON_HOSTDESTROYEDPLAYER:
            return kind + ":host_destroyed";
        default:
            return kind + ":?";
        }
    case K::count_drop:
        return kind + ":" + name(e.drop);
    default:
        return kind;
    }
}

inline std::string describe(const JoinEffect& e)
{
    using K = JoinEffect::Kind;
    const std::string kind = name(e.kind);
    switch (e.kind) {
    case K::start_connection:
    case K::send:
    case K::close_gracefully:
        return kind + frame_word(e.frame);
    case K::abort:
        return kind + ":" + net::name(e.cause);
    case K::terminate:
        return kind + "(" + hresult_word(e.reason) + ")";
    case K::count_drop:
        return kind + ":" + name(e.drop);
    default:
        return kind;
    }
}

template <class Effects>
std::vector<std::string> describe_all(const Effects& effects)
{
    std::vector<std::string> words;
    for (const auto& e : effects.items()) {
        words.push_back(describe(e));
    }
    return words;
}

}  // namespace platform::dplay::testing
