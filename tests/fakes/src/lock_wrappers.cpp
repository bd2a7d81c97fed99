// Linked with --wrap for the four critical-section functions (see
// CMakeLists.txt): every call of the binary lands here first. The names are
// the functions' mangled C++ names.
#include <chat_fakes/lock_probe.h>

using chat::fakes::LockProbe;

extern "C" {

void __real__Z25InitializeCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section);
void __real__Z20EnterCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section);
void __real__Z20LeaveCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section);
void __real__Z21DeleteCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section);

void __wrap__Z25InitializeCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section)
{
    if (LockProbe::OnInitialize(section)) {
        __real__Z25InitializeCriticalSectionP16CRITICAL_SECTION(section);
    }
}

void __wrap__Z20EnterCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section)
{
    if (LockProbe::OnEnter(section)) {
        __real__Z20EnterCriticalSectionP16CRITICAL_SECTION(section);
        LockProbe::AfterEnter();
    }
}

void __wrap__Z20LeaveCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section)
{
    if (LockProbe::OnLeave(section)) {
        __real__Z20LeaveCriticalSectionP16CRITICAL_SECTION(section);
    }
}

void __wrap__Z21DeleteCriticalSectionP16CRITICAL_SECTION(LPCRITICAL_SECTION section)
{
    if (LockProbe::OnDelete(section)) {
        __real__Z21DeleteCriticalSectionP16CRITICAL_SECTION(section);
    }
}

}  // extern "C"
