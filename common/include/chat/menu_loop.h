// The menu loop both programs run once their session stands.
#pragma once

#include <windows.h>

using SendRoutine = HRESULT (*)();

// Shows the menu and reads a choice until the user chooses 1, a send fails
// or the input ends. Choice 2 runs `send`.
void RunMenuLoop(const char* menuText, SendRoutine send);
