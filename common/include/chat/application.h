// The identity of this application's sessions.
#pragma once

#include <windows.h>

// {1AD4CA3B-AC68-4D9B-9522-BE59CD485276}
inline constexpr GUID ChatApplicationGuid = {0x1AD4CA3B, 0xAC68, 0x4D9B, {0x95, 0x22, 0xBE, 0x59, 0xCD, 0x48, 0x52, 0x76}};
