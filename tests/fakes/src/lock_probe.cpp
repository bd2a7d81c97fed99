/*
 * Keeps the books on critical sections: which are live, how often each operation was called, and
 * which calls were misuses. The On functions run before the real operation and return whether it
 * should go ahead; AfterEnter runs once the real enter has returned. The shared state sits behind
 * one mutex, released before the real call, so a thread blocked on a section does not block the
 * probe.
 */
#include <chat_fakes/event_log.h>
#include <chat_fakes/lock_probe.h>

#include <mutex>
#include <set>

namespace chat::fakes {
namespace {

struct ProbeState {
    std::mutex mutex;
    std::set<LPCRITICAL_SECTION> live;
    LockCounts counts;
    std::vector<std::string> misuses;
};

ProbeState& State()
{
    static ProbeState state;
    return state;
}

// One depth for all sections together: entering two sections, or one twice, makes it 2.
thread_local int heldByThisThread = 0;

// The caller must hold state.mutex.
bool Live(ProbeState& state, LPCRITICAL_SECTION section, const char* what)
{
    if (state.live.count(section) == 0) {
        state.misuses.push_back(std::string(what) + " on a section never created or already deleted");
        return false;
    }
    return true;
}

}  // namespace

void LockProbe::Reset()
{
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    // A section initialized before this is unknown afterwards, so entering it counts as a misuse.
    state.live.clear();
    state.counts = {};
    state.misuses.clear();
}

LockCounts LockProbe::Counts()
{
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    return state.counts;
}

std::vector<std::string> LockProbe::Misuses()
{
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    return state.misuses;
}

bool LockProbe::HeldByThisThread() { return heldByThisThread > 0; }

bool LockProbe::OnInitialize(LPCRITICAL_SECTION section)
{
    Events().Add("lock", "Initialize");
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    ++state.counts.initialized;
    // A repeated initialize is recorded but still goes ahead.
    if (!state.live.insert(section).second) {
        state.misuses.push_back("Initialize on a live section");
    }
    return true;
}

bool LockProbe::OnEnter(LPCRITICAL_SECTION section)
{
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    // Counted before the check, so refused calls are included.
    ++state.counts.entered;
    return Live(state, section, "Enter");
}

// Logged once held, so the log shows the order in which threads got in.
void LockProbe::AfterEnter()
{
    ++heldByThisThread;
    Events().Add("lock", "Enter");
}

bool LockProbe::OnLeave(LPCRITICAL_SECTION section)
{
    // Logged before the real release, so it precedes the next thread's Enter.
    Events().Add("lock", "Leave");
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    ++state.counts.left;
    if (!Live(state, section, "Leave")) {
        return false;
    }
    if (heldByThisThread == 0) {
        state.misuses.push_back("Leave by a thread that does not hold it");
        return false;
    }
    --heldByThisThread;
    return true;
}

bool LockProbe::OnDelete(LPCRITICAL_SECTION section)
{
    Events().Add("lock", "Delete");
    ProbeState& state = State();
    std::lock_guard lock(state.mutex);
    ++state.counts.deleted;
    if (!Live(state, section, "Delete")) {
        return false;
    }
    state.live.erase(section);
    return true;
}

}  // namespace chat::fakes
