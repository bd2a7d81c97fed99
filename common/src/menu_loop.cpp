#include <chat/menu_loop.h>

#include <chat/console_input.h>
#include <chat/console_output.h>
#include <chat/shared_texts.h>

void RunMenuLoop(const char* menuText, SendRoutine send)
{
    int choice = 0;
    for (;;) {
        ConsolePrint("%s", menuText);
        const ReadResult read = ReadChoice(choice);
        if (read == ReadResult::EndOfInput) {
            return;
        }
        // A word where the number should be: after a choice of 2 it is the
        // next word to send (the choice stays 2, as the number read leaves
        // it); otherwise the line is dropped so the menu does not meet it
        // again on every pass.
        if (read == ReadResult::NoMatch && choice != 2) {
            DiscardLine();
            continue;
        }
        if (choice == 2) {
            HRESULT hr = send();
            if (FAILED(hr)) {
                ConsolePrint(SharedText::sendMessageFailed, static_cast<unsigned>(hr));
                return;
            }
        } else if (choice == 1) {
            return;
        }
    }
}
