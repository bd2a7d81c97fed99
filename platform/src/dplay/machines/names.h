// The session machines' states, events, effects and drop reasons by name,
// as the layer's trace and the machines' tests show them: each name is the
// enumerator's or event's own spelling.
#pragma once

#include "dplay/machines/admission.h"
#include "dplay/machines/join_machine.h"
#include "dplay/machines/session_drops.h"
#include "util/trace.h"

namespace platform::dplay {

const char* name(PeerState state);
const char* name(JoinState state);
const char* name(SessionDrop reason);
const char* name(AdmissionEffect::Kind kind);
const char* name(JoinEffect::Kind kind);
util::trace::EventName name(const AdmissionEvent& event);
util::trace::EventName name(const JoinEvent& event);

}  // namespace platform::dplay
