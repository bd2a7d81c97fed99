/*
 * Runs a program as a child on a pseudo-terminal or on three pipes, and lets a test type to it,
 * wait for its output and collect its exit status. The constructor forks and learns through a
 * close-on-exec pipe whether exec worked. The waiting methods then hand Pump a condition; it
 * alternates between checking that and calling PollOnce, which reads output into the buffers,
 * writes pending input and reaps the child. No thread does this in between, so an unread program
 * can fill its pipe while the test is busy elsewhere. A descriptor of -1 is closed, and once
 * reaped_ is set pid_ is no longer signalled.
 */
#include <chat_test_support/child_process.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace chat_test {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the exit is noticed by looking again at least this often.
constexpr int reapCheckMs = 10;
// States that no descriptor reports are looked at this often.
constexpr int statusCheckMs = 10;

void CloseFd(int& fd)
{
    // Resetting to -1 makes a second close harmless and tells PollOnce and Pump that this stream
    // is over.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void SetFlags(int fd)
{
    // ReadFrom and WriteInput loop until EAGAIN; on a blocking descriptor they would hang there
    // and no deadline would be kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string Describe(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// A test run with the network pool fixed at fewer threads than this machine
// has CPUs (CHAT_TEST_NETWORK_THREADS) runs its programs on that many CPUs:
// the shipped programs size their pool by the CPUs they may use, and read no
// setting. A larger size cannot be given to them this way.
std::optional<cpu_set_t> PoolSizedAffinity()
{
    const char* text = std::getenv("CHAT_TEST_NETWORK_THREADS");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (text == nullptr || sched_getaffinity(0, sizeof mask, &mask) != 0) {
        return std::nullopt;
    }
    const int wanted = std::atoi(text);
    // With 8 CPUs allowed, 4 wanted gives a smaller mask; 8, 16 or a text that atoi reads as 0
    // leaves the affinity alone.
    if (wanted <= 0 || wanted >= CPU_COUNT(&mask)) {
        return std::nullopt;
    }
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    // Takes the lowest allowed CPUs: from {2, 3, 6, 7} with 2 wanted it keeps {2, 3}.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &fewer);
            ++kept;
        }
    }
    return fewer;
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void RunChild(char* const* argv, int in, int out, int err, bool terminal, bool nonBlocking, int reportFd,
                           const std::optional<cpu_set_t>& affinity)
{
    // The affinity survives exec, so the program starts with it already in force.
    if (affinity) {
        sched_setaffinity(0, sizeof *affinity, &*affinity);
    }
    if (terminal) {
        // Only a session leader without a controlling terminal can take one, so setsid has to come
        // before TIOCSCTTY.
        setsid();
        ioctl(in, TIOCSCTTY, 0);
    }
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (nonBlocking) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    // A report descriptor numbered 0 to 2 has just been replaced by dup2, so an exec error could
    // no longer be told through it.
    if (reportFd <= STDERR_FILENO) {
        _exit(127);
    }
    // The test process may hold any number of descriptors; none of them is
    // the program's business.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        if (fd != reportFd) {
            close(fd);
        }
    }
    // Ignored signals and the signal mask both pass through exec. The constructor ignores SIGPIPE
    // in the parent, so the program gets the default back here, along with an empty mask.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    execv(argv[0], argv);
    const int error = errno;
    ssize_t ignored = write(reportFd, &error, sizeof error);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, Console console)
    : ChildProcess(std::vector<std::string>{path}, console)
{
}

ChildProcess::ChildProcess(const std::vector<std::string>& command, Console console, ConsoleOptions options)
    : terminal_(console != Console::Pipes)
{
    // The command must hold at least one word: the first is both the path to execute and argv[0].
    const std::string& path = command.front();
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& word : command) {
        // The pointers borrow the strings of command, which outlive the fork; execv does not write
        // to them.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    // This holds for the whole test process: writing to a program that has gone then fails with
    // EPIPE, which WriteInput handles, instead of killing the test.
    signal(SIGPIPE, SIG_IGN);

    int childIn = -1;
    int childOut = -1;
    int childErr = -1;
    if (terminal_) {
        int master = -1;
        int slave = -1;
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            startError_ = Describe("openpty", errno);
            return;
        }
        struct termios mode = {};
        tcgetattr(slave, &mode);
        // Without echo, typed text does not come back in the output, where a wait could take it
        // for the program's answer.
        if (console == Console::Terminal) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        }
        if (options.utf8) {
            mode.c_iflag |= IUTF8;
        }
        tcsetattr(slave, TCSANOW, &mode);
        SetFlags(master);
        inputFd_ = master;
        // Input and output get a descriptor each for the same master, so closing one leaves the
        // other usable.
        outputFd_ = dup(master);
        SetFlags(outputFd_);
        childIn = childOut = childErr = slave;
    } else {
        int in[2];
        int out[2];
        int err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            startError_ = Describe("pipe", errno);
            return;
        }
        if (options.outputPipeSize > 0 && fcntl(out[0], F_SETPIPE_SZ, options.outputPipeSize) < 0) {
            startError_ = Describe("F_SETPIPE_SZ", errno);
            return;
        }
        inputFd_ = in[1];
        outputFd_ = out[0];
        errorFd_ = err[0];
        SetFlags(inputFd_);
        SetFlags(outputFd_);
        SetFlags(errorFd_);
        childIn = in[0];
        childOut = out[1];
        childErr = err[1];
    }

    // Tells the parent whether exec worked: the end closes on exec, or
    // carries the errno of a failed one.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        startError_ = Describe("pipe2", errno);
        return;
    }
    // Worked out before the fork, because getenv is not among the calls allowed in the child.
    const std::optional<cpu_set_t> affinity = PoolSizedAffinity();
    const pid_t pid = fork();
    if (pid == 0) {
        RunChild(argv.data(), childIn, childOut, childErr, terminal_, options.nonBlocking, report[1], affinity);
    }
    // Kept at once, since the closes below may change errno.
    const int forkError = errno;
    close(report[1]);
    // The parent must let go of the child's ends, or its reads would never see the end of output.
    // On a terminal all three are the same descriptor, so one close is enough.
    close(childIn);
    if (!terminal_) {
        close(childOut);
        close(childErr);
    }
    if (pid < 0) {
        close(report[0]);
        startError_ = Describe("fork", forkError);
        return;
    }
    pid_ = pid;

    int execError = 0;
    ssize_t got;
    // Blocks until the child has executed the program or failed to: 0 bytes means the end closed
    // on exec, a whole int is the errno of the failure.
    do {
        got = read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        startError_ = Describe(("exec " + path).c_str(), execError);
        // The child is on its way to _exit, so this blocking wait is short and leaves no zombie; a
        // pid_ of -1 then tells the other methods that there is no child.
        Reap(true);
        pid_ = -1;
        return;
    }
    // The pidfd becomes readable when the program exits, which wakes poll. If the call fails it is
    // -1, and PollOnce shortens its waits instead.
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess()
{
    // A reaped pid may already belong to another process, so only an unreaped one is killed.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseFd(pidFd_);
    CloseFd(inputFd_);
    CloseFd(outputFd_);
    CloseFd(errorFd_);
}

bool ChildProcess::Running()
{
    Reap(false);
    return pid_ > 0 && !reaped_;
}

void ChildProcess::Reap(bool block)
{
    if (reaped_ || pid_ <= 0) {
        return;
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // 0 means the child still runs, -1 that waitpid failed; either way the recorded state stays as
    // it was.
    if (got != pid_) {
        return;
    }
    reaped_ = true;
    // An exited child's pidfd stays readable, and would make each later poll return at once.
    CloseFd(pidFd_);
    if (WIFEXITED(status)) {
        status_.exited = true;
        status_.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        status_.signal = WTERMSIG(status);
    }
}

void ChildProcess::ReadFrom(int& fd, std::string& into)
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        // 0 from a pipe, EIO from a terminal whose program has gone.
        CloseFd(fd);
        return;
    }
}

void ChildProcess::WriteInput()
{
    while (!pendingInput_.empty() && inputFd_ >= 0) {
        const ssize_t put = write(inputFd_, pendingInput_.data(), pendingInput_.size());
        if (put > 0) {
            // A write may take only part: the rest stays queued in order for the next round.
            pendingInput_.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno == EAGAIN) {
            return;
        }
        // The reader has gone: what was not typed never will be.
        pendingInput_.clear();
        // With pipes, the closed descriptor is how Type tells dropped input from delivered input,
        // as pendingInput_ is empty in both cases.
        if (!terminal_) {
            CloseFd(inputFd_);
        }
        return;
    }
}

void ChildProcess::PollOnce(int timeoutMs)
{
    std::vector<pollfd> fds;
    if (outputFd_ >= 0 && !outputHeld_) {
        fds.push_back({outputFd_, POLLIN, 0});
    }
    if (errorFd_ >= 0) {
        fds.push_back({errorFd_, POLLIN, 0});
    }
    // Asked for only while something is queued: a pipe with room is always writable and would turn
    // the wait into a busy loop.
    if (inputFd_ >= 0 && !pendingInput_.empty()) {
        fds.push_back({inputFd_, POLLOUT, 0});
    }
    if (pidFd_ >= 0) {
        fds.push_back({pidFd_, POLLIN, 0});
    } else if (!reaped_) {
        timeoutMs = std::min(timeoutMs, reapCheckMs);
    }
    if (fds.empty()) {
        return;
    }
    // Only an error such as EINTR ends the step here. A timeout goes on to the reads and to Reap,
    // which is how an exit is noticed without a pidfd.
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
        return;
    }
    // Every descriptor is read whenever any is ready: output that came
    // before a marker on another stream is then never missed.
    if (outputFd_ >= 0 && !outputHeld_) {
        ReadFrom(outputFd_, output_);
    }
    if (errorFd_ >= 0) {
        ReadFrom(errorFd_, errorOutput_);
    }
    WriteInput();
    Reap(false);
}

template <typename Done>
bool ChildProcess::Pump(Clock::time_point deadline, Done done, int stepMs)
{
    for (;;) {
        // Checked before the deadline, so a condition that already holds succeeds even with a
        // timeout of zero.
        if (done()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        // Nothing left that could change: waiting longer is no use.
        if ((outputFd_ < 0 || outputHeld_) && errorFd_ < 0 && reaped_ && (pendingInput_.empty() || inputFd_ < 0)) {
            return done();
        }
        // Sleeps for the shorter of the two: with 500 ms left and a step of 10, done is asked
        // again after at most about 10 ms.
        PollOnce(static_cast<int>(std::min<long long>(left, stepMs)));
    }
}

bool ChildProcess::Type(std::string_view bytes, std::chrono::milliseconds timeout)
{
    if (inputFd_ < 0 || reaped_) {
        return false;
    }
    pendingInput_.append(bytes);
    WriteInput();
    const bool sent = Pump(Clock::now() + timeout, [&] { return pendingInput_.empty(); });
    return sent && inputFd_ >= 0;
}

bool ChildProcess::EndInput(std::chrono::milliseconds timeout)
{
    if (terminal_) {
        // The VEOF character of the terminal's default settings.
        return Type("\x04", timeout);
    }
    // Closing the pipe is what the program sees as end of input, so queued bytes go first. After a
    // timeout it is closed all the same, and the result is false.
    const bool sent = Pump(Clock::now() + timeout, [&] { return pendingInput_.empty(); });
    CloseFd(inputFd_);
    return sent;
}

bool ChildProcess::WaitFor(const std::string& text, std::size_t& cursor, std::string_view expected,
                           std::chrono::milliseconds timeout)
{
    std::size_t found = std::string::npos;
    // Here text is the very buffer that Pump fills, so each check sees new output. The cursor
    // moves past a match only: in "ok ok", waiting twice for "ok" moves it from 0 to 2, then to 5.
    // A failed wait leaves it alone.
    const bool seen = Pump(Clock::now() + timeout, [&] {
        found = text.find(expected, cursor);
        return found != std::string::npos;
    });
    if (seen) {
        cursor = found + expected.size();
    }
    return seen;
}

bool ChildProcess::WaitForOutput(std::string_view expected, std::chrono::milliseconds timeout)
{
    return WaitFor(output_, outputCursor_, expected, timeout);
}

bool ChildProcess::WaitForErrorOutput(std::string_view expected, std::chrono::milliseconds timeout)
{
    return WaitFor(errorOutput_, errorCursor_, expected, timeout);
}

void ChildProcess::Drain()
{
    PollOnce(0);
}

void ChildProcess::CloseOutput()
{
    CloseFd(outputFd_);
}

bool ChildProcess::WaitForUnreadOutput(std::size_t bytes, std::chrono::milliseconds timeout)
{
    // FIONREAD counts bytes without taking them. PollOnce empties the descriptor between checks
    // unless outputHeld_ is set, so a backlog builds up only while output is held.
    return Pump(Clock::now() + timeout, [&] {
        int unread = 0;
        return outputFd_ >= 0 && ioctl(outputFd_, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= bytes;
    }, statusCheckMs);
}

bool ChildProcess::WaitForCanonicalMode(bool canonical, std::chrono::milliseconds timeout)
{
    // The master side reports the settings of the terminal the program has.
    return terminal_ && Pump(Clock::now() + timeout, [&] {
        struct termios mode = {};
        return inputFd_ >= 0 && tcgetattr(inputFd_, &mode) == 0 && ((mode.c_lflag & ICANON) != 0) == canonical;
    }, statusCheckMs);
}

bool ChildProcess::WaitUntilAsleep(std::chrono::milliseconds timeout)
{
    // The thread whose id equals the pid is the main one; other threads are not looked at.
    const std::string stat = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat";
    return Pump(Clock::now() + timeout, [&] {
        // An exit ends the wait early, and the check of reaped_ after Pump turns it into false.
        if (reaped_) {
            return true;
        }
        // The state follows the command name, which ends at the last ')'.
        char text[512] = {};
        const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        // For "12 (a) b) S 1" the last ')' is the one before " S", so a name with brackets does
        // not mislead. Reading one byte less than the zeroed buffer holds keeps the text
        // terminated.
        const char* end = got > 0 ? std::strrchr(text, ')') : nullptr;
        return end != nullptr && end[1] == ' ' && end[2] == 'S';
    }, statusCheckMs) && !reaped_;
}

ExitStatus ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return status_;
    }
    // Waits for the streams to end as well as for the exit, so the collected output is complete.
    // If only a stream is still open at the deadline, nothing is killed and timedOut stays unset.
    const bool ended = Pump(Clock::now() + timeout, [&] { return reaped_ && outputFd_ < 0 && errorFd_ < 0; });
    if (!ended && !reaped_) {
        kill(pid_, SIGKILL);
        Reap(true);
        status_.timedOut = true;
    }
    Drain();
    return status_;
}

ExitStatus ChildProcess::WaitForExitWhileOutputGrows(std::chrono::milliseconds stalled,
                                                    std::chrono::milliseconds limit,
                                                    const std::function<void(pid_t)>& onStalled)
{
    const auto until = Clock::now() + limit;
    while (pid_ > 0 && !reaped_) {
        // Each round gives the program a window of `stalled` to add to output_; error output does
        // not count. With 5 s and a limit of 60 s, a line every 3 s keeps it going, while a silent
        // window ends the loop.
        const std::size_t before = output_.size();
        const bool ended = Pump(std::min(until, Clock::now() + stalled),
                                [&] { return reaped_ && outputFd_ < 0 && errorFd_ < 0; });
        if (ended) {
            break;
        }
        if (output_.size() == before || Clock::now() >= until) {
            // Called before the kill below, while the stalled process can still be examined by its
            // pid.
            if (onStalled && !reaped_) {
                onStalled(pid_);
            }
            break;
        }
    }
    // With no time to wait, this collects the status of a program that has ended and kills one
    // that still runs, marking it timedOut.
    return WaitForExit(std::chrono::milliseconds(0));
}

}  // namespace chat_test
