// Runs a program the way a user would: under a pseudo-terminal (or with
// pipes for standard input, output and error), typing into it and reading
// what it writes, with a bounded wait for everything.
//
// A pseudo-terminal behaves as a console does: it hands the program a line
// at a time, writes each LF the program prints as CR LF, turns a typed CR
// into LF, and echoes what is typed unless echo is off.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace chat_test {

// Generous: the machines running the tests are shared and may be slow.
inline constexpr std::chrono::milliseconds defaultTimeout{20000};

enum class Console {
    Terminal,      // pseudo-terminal, echo off: the output is only the program's
    TerminalEcho,  // pseudo-terminal echoing the typing, as the user sees it
    Pipes,         // three pipes; standard error is kept apart
};

// How the program finds its console, beyond its kind.
struct ConsoleOptions {
    // The program's ends start in non-blocking mode, as an earlier program
    // on the same terminal or pipe may leave them.
    bool nonBlocking = false;
    // Pipes: the output pipe's capacity in bytes (0: the kernel's default),
    // so that a reader that holds back fills it soon.
    int outputPipeSize = 0;
    // A terminal that reads UTF-8, as terminal emulators in a UTF-8 locale
    // set theirs (IUTF8: the kernel's Backspace erases a UTF-8 character).
    bool utf8 = false;
};

struct ExitStatus {
    bool exited = false;    // ended by itself with `code`
    int code = -1;
    int signal = 0;         // the signal that ended it, when it did not exit
    bool timedOut = false;  // still running at the time-out, so killed
};

class ChildProcess {
public:
    // Starts `path` with no arguments. Ignores SIGPIPE in this process, so
    // that typing into a program that has gone is an error, not a crash.
    ChildProcess(const std::string& path, Console console);
    // Starts command[0] (a path) with the rest as its arguments.
    ChildProcess(const std::vector<std::string>& command, Console console, ConsoleOptions options = {});
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started; StartError() says why.
    bool Started() const { return pid_ > 0; }
    const std::string& StartError() const { return startError_; }
    pid_t Pid() const { return pid_; }

    // Hands `bytes` to the program's standard input, reading its output
    // meanwhile so neither side can block the other.
    bool Type(std::string_view bytes, std::chrono::milliseconds timeout = defaultTimeout);
    // The end of input: closes the pipe, or types Ctrl+D on a terminal (which
    // ends the input only at the start of a line).
    bool EndInput(std::chrono::milliseconds timeout = defaultTimeout);

    // Waits until the output holds `expected` after the end of the previous
    // match, so that a text that recurs (a menu) can be awaited once per
    // appearance. False at the time-out.
    bool WaitForOutput(std::string_view expected, std::chrono::milliseconds timeout = defaultTimeout);
    // The same over standard error (Pipes only).
    bool WaitForErrorOutput(std::string_view expected, std::chrono::milliseconds timeout = defaultTimeout);
    // Takes in whatever output is there now, without waiting.
    void Drain();
    // Whether the program is still running, without waiting.
    bool Running();

    // Pipes: the reader of the output goes away; its end is closed unread,
    // so the program's next write to it fails.
    void CloseOutput();
    // While held, the output is not read (a pipe fills and stays full).
    void HoldOutput(bool hold) { outputHeld_ = hold; }
    // While the output is held: waits until `bytes` wait unread in it.
    bool WaitForUnreadOutput(std::size_t bytes, std::chrono::milliseconds timeout = defaultTimeout);
    // Waits until the program's main thread sleeps (waits for input, room
    // to write, or anything else); false when it has ended or at the time-out.
    bool WaitUntilAsleep(std::chrono::milliseconds timeout = defaultTimeout);

    // Terminals: waits until the terminal's line discipline edits lines
    // itself (canonical mode) or, with false, hands over each byte.
    bool WaitForCanonicalMode(bool canonical, std::chrono::milliseconds timeout = defaultTimeout);

    // Everything read so far.
    const std::string& Output() const { return output_; }
    const std::string& ErrorOutput() const { return errorOutput_; }

    // Waits for the program to end and for its output to close; kills it
    // when it is still running at the time-out.
    ExitStatus WaitForExit(std::chrono::milliseconds timeout = defaultTimeout);
    // The same for a program with much left to print: it may take as long
    // as its output keeps coming, and is killed once none has come for
    // `stalled`, or at `limit`. A slow machine prints slower; a hung one
    // prints nothing.
    // `onStalled`, when given, is called with the program still running
    // just before it is killed, to see where it stood.
    ExitStatus WaitForExitWhileOutputGrows(std::chrono::milliseconds stalled, std::chrono::milliseconds limit,
                                           const std::function<void(pid_t)>& onStalled = {});

private:
    template <typename Done>
    bool Pump(std::chrono::steady_clock::time_point deadline, Done done, int stepMs = 1000);
    void PollOnce(int timeoutMs);
    void ReadFrom(int& fd, std::string& into);
    void WriteInput();
    void Reap(bool block);
    bool WaitFor(const std::string& text, std::size_t& cursor, std::string_view expected,
                 std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int inputFd_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    bool terminal_ = false;
    bool outputHeld_ = false;
    bool reaped_ = false;
    ExitStatus status_;
    std::string startError_;
    std::string pendingInput_;
    std::string output_;
    std::string errorOutput_;
    std::size_t outputCursor_ = 0;
    std::size_t errorCursor_ = 0;
};

}  // namespace chat_test
