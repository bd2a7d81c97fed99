#include "terminal_line_input.h"

#include "console_hooks.h"
#include "line_editor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The editor and the decision are under the console lock: the main thread
// edits under it, and the texts of the message handlers' threads come out
// under it. The signal handlers touch only what is set before they are
// installed, the atomics and the descriptors.

namespace {

enum class Use { Undecided, No, Yes };
Use use = Use::Undecided;

termios original{};
termios editing{};
// Where the line is shown: standard output when it is the same terminal,
// else standard input's terminal itself, as the kernel's echo would be.
int terminalFd = -1;
bool textsOnTerminal = false;
bool echoing = false;
// False when the terminal refused the editor's settings: its lines are
// then read as the kernel hands them.
bool editsKeys = false;

// The terminal's settings are the editor's to restore.
std::atomic<bool> owned{false};
int wakeEvent = -1;
std::atomic<bool> stopped{false};

LineEditor editor;
winsize shownSize{};
// Lines the kernel had ready when the editor took over, each as one read
// gave it (an empty one: the end of input).
std::deque<std::string> earlyLines;
// What is left of a line that a read had no room for.
std::string handing;

template <class Run>
void UnderConsoleLock(Run run)
{
    RunUnderConsoleLock([](void* context) { (*static_cast<Run*>(context))(); }, &run);
}

void WriteTerminal(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(terminalFd, bytes.data() + done, bytes.size() - done);
        if (written >= 0) {
            done += static_cast<std::size_t>(written);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out = {terminalFd, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (errno != EINTR) {
            return;  // the terminal has gone; the input ends with it
        }
    }
}

// Async-signal-safe, as everything down to the handlers.
void RestoreTerminal()
{
    if (owned.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &original);
    }
}

void ApplyEditing()
{
    if (owned.load()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &editing);
    }
}

void RestoreAtExit()
{
    RestoreTerminal();
    owned.store(false);
}

// What the kernel's echo shows for a signal key; a signal sent by kill(2)
// was typed by nobody.
void EchoSignalKey(const siginfo_t* info, const char* caret)
{
    if (echoing && info->si_code == SI_KERNEL) {
        const ssize_t ignored = write(terminalFd, caret, 2);
        (void)ignored;
    }
}

void RaiseUnder(int signal, const struct sigaction& action)
{
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
}

struct sigaction DefaultAction()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

void OnEndingSignal(int signal, siginfo_t* info, void*)
{
    if (signal == SIGINT) {
        EchoSignalKey(info, "^C");
    } else if (signal == SIGQUIT) {
        EchoSignalKey(info, "^\\");
    }
    RestoreTerminal();
    RaiseUnder(signal, DefaultAction());
}

constexpr int faultSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction faultActions[std::size(faultSignals)];

// The action the program had before (a sanitizer's report, or the default)
// takes over: a fault comes again when the handler returns, a signal sent
// is raised again.
void OnFault(int signal, siginfo_t* info, void*)
{
    RestoreTerminal();
    for (std::size_t i = 0; i < std::size(faultSignals); ++i) {
        if (faultSignals[i] == signal) {
            if (info->si_code <= 0) {
                RaiseUnder(signal, faultActions[i]);
            } else {
                sigaction(signal, &faultActions[i], nullptr);
            }
        }
    }
}

struct sigaction stopAction;

// The shell gets its terminal as it left it; back from the stop (or right
// away, where nobody has job control and the kernel drops the stop) the
// editor's settings are set again and the main thread shows the line anew.
// The line is kept: which keys came before the Ctrl+Z only the kernel
// knows, and this handler may run on another thread after the main one has
// read keys typed after it.
void OnStop(int, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    EchoSignalKey(info, "^Z");
    RestoreTerminal();
    RaiseUnder(SIGTSTP, DefaultAction());
    sigaction(SIGTSTP, &stopAction, nullptr);
    ApplyEditing();
    stopped.store(true);
    const std::uint64_t one = 1;
    const ssize_t ignored = write(wakeEvent, &one, sizeof one);
    (void)ignored;
    errno = savedErrno;
}

// A signal ignored from the start (nohup) stays ignored.
bool Handle(int signal, void (*handler)(int, siginfo_t*, void*), struct sigaction* previous)
{
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    if (previous != nullptr) {
        *previous = old;
    }
    return true;
}

void HandleSignals()
{
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        Handle(signal, OnEndingSignal, nullptr);
    }
    for (std::size_t i = 0; i < std::size(faultSignals); ++i) {
        Handle(faultSignals[i], OnFault, &faultActions[i]);
    }
    if (Handle(SIGTSTP, OnStop, nullptr)) {
        sigaction(SIGTSTP, nullptr, &stopAction);
    }
}

// Canonical reads of what the kernel already edited and echoed, one line
// each, as far as they are ready.
void TakeReadyLines()
{
    for (;;) {
        pollfd ready = {STDIN_FILENO, POLLIN, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) {
            return;
        }
        char line[4096];
        const ssize_t got = read(STDIN_FILENO, line, sizeof line);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        earlyLines.emplace_back(line, static_cast<std::size_t>(got));
        if (got == 0) {
            return;  // nothing after the end is read
        }
    }
}

LineEditorScreen ScreenOf(const winsize& size)
{
    LineEditorScreen screen;
    screen.columns = size.ws_col > 0 ? size.ws_col : 80;
    screen.rows = size.ws_row > 0 ? size.ws_row : 24;
    screen.echo = (original.c_lflag & ECHO) != 0;
    screen.echoNewline = (original.c_lflag & ECHONL) != 0;
    return screen;
}

winsize TerminalSize()
{
    winsize size{};
    if (ioctl(terminalFd, TIOCGWINSZ, &size) != 0) {
        size = {};
    }
    return size;
}

// The size is looked at for every key rather than on SIGWINCH: a handler
// for it would interrupt the other threads' waits whenever a window moves.
void FollowSize(std::string& screen)
{
    const winsize size = TerminalSize();
    if (size.ws_col != shownSize.ws_col || size.ws_row != shownSize.ws_row) {
        shownSize = size;
        const LineEditorScreen now = ScreenOf(size);
        editor.Resize(now.columns, now.rows, screen);
    }
}

bool Decide()
{
    if (use != Use::Undecided) {
        return use == Use::Yes;
    }
    use = Use::No;
    termios mode{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ICANON) == 0) {
        return false;
    }
    struct stat in {};
    struct stat out {};
    if (isatty(STDOUT_FILENO) && fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
        in.st_rdev == out.st_rdev) {
        terminalFd = STDOUT_FILENO;
        textsOnTerminal = true;
    } else if ((fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY) {
        terminalFd = STDIN_FILENO;
    } else {
        return false;  // nowhere to show the line
    }
    wakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeEvent < 0) {
        return false;
    }
    original = mode;
    editing = mode;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    editing.c_cc[VMIN] = 1;
    editing.c_cc[VTIME] = 0;
    echoing = (mode.c_lflag & ECHO) != 0;

    LineEditorKeys keys;
    keys.erase = mode.c_cc[VERASE];
    keys.kill = mode.c_cc[VKILL];
    keys.wordErase = mode.c_cc[VWERASE];
    keys.endOfFile = mode.c_cc[VEOF];
    keys.literalNext = mode.c_cc[VLNEXT];
    keys.reprint = mode.c_cc[VREPRINT];
    shownSize = TerminalSize();
    editor.Configure(keys, ScreenOf(shownSize));

    use = Use::Yes;
    owned.store(true);
    HandleSignals();
    std::atexit(RestoreAtExit);
    TakeReadyLines();
    editsKeys = tcsetattr(STDIN_FILENO, TCSANOW, &editing) == 0;
    if (!editsKeys) {
        owned.store(false);
    }
    return true;
}

long Hand(BYTE* data, std::size_t size)
{
    const std::size_t take = std::min(size, handing.size());
    handing.copy(reinterpret_cast<char*>(data), take);
    handing.erase(0, take);
    return static_cast<long>(take);
}

}  // namespace

bool ReadsEditedLines()
{
    bool yes = false;
    UnderConsoleLock([&] { yes = Decide(); });
    return yes;
}

long ReadEditedLine(BYTE* data, std::size_t size)
{
    if (!handing.empty()) {
        return Hand(data, size);
    }
    bool early = false;
    UnderConsoleLock([&] {
        if (!earlyLines.empty()) {
            handing = std::move(earlyLines.front());
            earlyLines.pop_front();
            early = true;
            return;
        }
        if (editsKeys) {
            // After a stop between lines the prompt is shown as it is.
            stopped.store(false);
            std::string screen;
            FollowSize(screen);
            editor.Begin();
            WriteTerminal(screen);
        }
    });
    if (early) {
        return Hand(data, size);
    }
    if (!editsKeys) {
        return read(STDIN_FILENO, data, size);
    }
    for (;;) {
        pollfd wait[3] = {{STDIN_FILENO, POLLIN, 0}, {ConsoleOutputEndedEvent(), POLLIN, 0}, {wakeEvent, POLLIN, 0}};
        if (poll(wait, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            UnderConsoleLock([] { editor.Abandon(); });
            return -1;
        }
        if (wait[2].revents != 0) {
            std::uint64_t count = 0;
            const ssize_t ignored = read(wakeEvent, &count, sizeof count);
            (void)ignored;
            UnderConsoleLock([] {
                if (stopped.exchange(false)) {
                    std::string screen;
                    FollowSize(screen);
                    editor.Resume(screen);
                    WriteTerminal(screen);
                }
            });
        }
        if (wait[1].revents != 0) {
            UnderConsoleLock([] { editor.Abandon(); });
            return 0;
        }
        if (wait[0].revents == 0) {
            continue;
        }
        BYTE byte = 0;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got <= 0) {
            UnderConsoleLock([] { editor.Abandon(); });
            return got < 0 ? -1 : 0;
        }
        LineEnd end = LineEnd::None;
        UnderConsoleLock([&] {
            std::string screen;
            FollowSize(screen);
            end = editor.Feed(byte, screen);
            WriteTerminal(screen);
            if (end == LineEnd::Line || end == LineEnd::Piece) {
                handing = editor.Handed();
            }
        });
        if (end == LineEnd::EndOfInput) {
            return 0;
        }
        if (end != LineEnd::None) {
            return Hand(data, size);
        }
    }
}

void BeforeTerminalText()
{
    if (!Decide() || !textsOnTerminal) {
        return;
    }
    std::string screen;
    editor.BeforeText(screen);
    WriteTerminal(screen);
}

void AfterTerminalText(std::string_view text)
{
    if (use != Use::Yes || !textsOnTerminal) {
        return;
    }
    std::string screen;
    editor.AfterText(text, screen);
    WriteTerminal(screen);
}
