// Watches the critical sections of the code under test. Linking
// chat_lock_probe routes every Initialize/Enter/Leave/DeleteCriticalSection
// call of the binary through here (the linker's symbol wrapping); a call on a
// section that was never created, or was deleted, is recorded as misuse and
// not passed on.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace chat::fakes {

struct LockCounts {
    int initialized = 0;
    int entered = 0;
    int left = 0;
    int deleted = 0;
};

class LockProbe {
public:
    static void Reset();
    static LockCounts Counts();
    // "Enter on a section never created", ...
    static std::vector<std::string> Misuses();
    // True while the calling thread holds any section.
    static bool HeldByThisThread();

    // Called by the wrappers; true when the real call is to be made.
    static bool OnInitialize(LPCRITICAL_SECTION section);
    static bool OnEnter(LPCRITICAL_SECTION section);
    static void AfterEnter();
    static bool OnLeave(LPCRITICAL_SECTION section);
    static bool OnDelete(LPCRITICAL_SECTION section);
};

}  // namespace chat::fakes
