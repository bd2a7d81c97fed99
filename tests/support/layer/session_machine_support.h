// Frames and effect descriptions for the session machines' tests and
// fuzzers: effects read as short words ("send:accept", "abort:bad_frame"),
// so a row of a table states what a step did at a glance.
#pragma once

#include "dplay/machines/admission.h"
#include "dplay/machines/join_machine.h"
#include "dplay/machines/wire_guid.h"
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

inline std::string cause_word(net::CloseCause cause)
{
    switch (cause) {
    case net::CloseCause::local:
        return "local";
    case net::CloseCause::peer_closed:
        return "peer_closed";
    case net::CloseCause::peer_reset:
        return "peer_reset";
    case net::CloseCause::bad_frame:
        return "bad_frame";
    case net::CloseCause::backlog_full:
        return "backlog_full";
    case net::CloseCause::timed_out:
        return "timed_out";
    }
    return "?";
}

inline std::string drop_word(SessionDrop why)
{
    switch (why) {
    case SessionDrop::body_malformed:
        return "malformed";
    case SessionDrop::frame_out_of_state:
        return "out_of_state";
    case SessionDrop::silent:
        return "silent";
    case SessionDrop::handshake_timed_out:
        return "handshake_timed_out";
    case SessionDrop::handshake_evicted:
        return "evicted";
    case SessionDrop::handshake_source_share:
        return "source_share";
    case SessionDrop::over_capacity:
        return "over_capacity";
    case SessionDrop::handshake_unopened:
        return "unopened";
    case SessionDrop::reply_unopened:
        return "reply_unopened";
    case SessionDrop::player_ousted:
        return "ousted";
    default:
        return "drop#" + std::to_string(static_cast<std::size_t>(why));
    }
}

inline std::string hresult_word(HRESULT hr)
{
    return std::to_string(static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
}

inline std::string describe(const AdmissionEffect& e)
{
    using K = AdmissionEffect::Kind;
    switch (e.kind) {
    case K::send:
        return "send" + frame_word(e.frame);
    case K::close_gracefully:
        return "close" + frame_word(e.frame);
    case K::abort:
        return "abort:" + cause_word(e.cause);
    case K::add_player:
        return "add_player";
    case K::remove_player:
        return "remove_player";
    case K::indicate:
        return "indicate";
    case K::create_player:
        return "create_player";
    case K::destroy_player:
        switch (e.reason) {
        case DPNDESTROYPLAYERREASON_NORMAL:
            return "destroy_player:normal";
        case DPNDESTROYPLAYERREASON_CONNECTIONLOST:
            return "destroy_player:lost";
        case DPNDESTROYPLAYERREASON_SESSIONTERMINATED:
            return "destroy_player:terminated";
        case DPNDESTROYPLAYERREASON_HOSTDESTROYEDPLAYER:
            return "destroy_player:host_destroyed";
        default:
            return "destroy_player:?";
        }
    case K::connect_aborted:
        return "connect_aborted";
    case K::deliver:
        return "deliver";
    case K::set_keys:
        return "set_keys";
    case K::count_drop:
        return "drop:" + drop_word(e.drop);
    case K::all_closed:
        return "all_closed";
    }
    return "?";
}

inline std::string describe(const JoinEffect& e)
{
    using K = JoinEffect::Kind;
    switch (e.kind) {
    case K::start_connection:
        return "start_connection" + frame_word(e.frame);
    case K::discard_offered:
        return "discard_offered";
    case K::send:
        return "send" + frame_word(e.frame);
    case K::set_keys:
        return "set_keys";
    case K::close_gracefully:
        return "close" + frame_word(e.frame);
    case K::abort:
        return "abort:" + cause_word(e.cause);
    case K::release:
        return "release";
    case K::deliver:
        return "deliver";
    case K::terminate:
        return "terminate(" + hresult_word(e.reason) + ")";
    case K::start_housekeeping:
        return "start_housekeeping";
    case K::wake:
        return "wake";
    case K::count_drop:
        return "drop:" + drop_word(e.drop);
    }
    return "?";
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
