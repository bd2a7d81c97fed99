// What the benchmark programs share: the clock, the chat word that carries a
// sequence number, percentiles, descriptor limits, /proc readings and a child
// process talked to over pipes.
#pragma once

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace bench {

// One of our objects, or null; the benchmarks check before use.
template <class T>
T* Create(REFCLSID clsid, REFIID iid)
{
    T* object = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    return object;
}


inline std::int64_t NowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The chat word as it travels (16-bit units, one per typed byte, then a zero
// unit): "w" and three letters naming the sequence number, 10 bytes, the
// size of a short typed word.
inline constexpr std::size_t wordBytes = 10;
inline constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::uint32_t base = 62;
inline constexpr std::uint32_t maxSequence = base * base * base;

inline void EncodeWord(std::uint32_t sequence, unsigned char (&out)[wordBytes])
{
    const char text[4] = {'w', digits[(sequence / (base * base)) % base], digits[(sequence / base) % base],
                          digits[sequence % base]};
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = static_cast<unsigned char>(text[i]);
    }
}

// The sequence number, or nothing for bytes that are not such a word.
inline std::optional<std::uint32_t> DecodeWord(const unsigned char* data, std::size_t size)
{
    if (size != wordBytes || data[0] != 'w' || data[8] != 0 || data[9] != 0) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 1; i < 4; ++i) {
        const char* at = std::strchr(digits, data[2 * i]);
        if (at == nullptr || *at == 0 || data[2 * i + 1] != 0) {
            return std::nullopt;
        }
        value = value * base + static_cast<std::uint32_t>(at - digits);
    }
    return value;
}

// Nearest-rank percentile of `values` (sorted in place); 0 for none.
inline double Percentile(std::vector<double>& values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// Enough descriptors for `count` sockets; as root the hard limit is raised
// too. Children started later inherit it.
inline bool RaiseDescriptorLimit(rlim_t count)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= count) {
        return true;
    }
    if (limit.rlim_max < count) {
        limit.rlim_max = count;
    }
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Memory of a process from /proc/<pid>/smaps_rollup, in kB.
struct Memory {
    long rss = 0;
    long anonymous = 0;
    long privateDirty = 0;
};

inline Memory ReadMemory(pid_t pid)
{
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
        if (key == "Rss:" || key == "Anonymous:" || key == "Private_Dirty:") {
            in >> value >> unit;
            (key == "Rss:" ? m.rss : key == "Anonymous:" ? m.anonymous : m.privateDirty) = value;
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    return m;
}

// User plus system CPU time of a process, in seconds.
inline double ReadCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time the process's threads have run, in nanoseconds, summed from
// each thread's schedstat: /proc/PID/stat counts in clock ticks of 10 ms,
// coarser than the joins of 100 clients. A thread that ends between two
// readings takes its time with it, so read this over a window in which the
// process starts and ends none.
inline std::int64_t ReadThreadCpuNs(pid_t pid)
{
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        long long ran = 0;
        if (in >> ran) {
            total += ran;
        }
    }
    return total;
}

// A program started with pipes on its standard input and output; standard
// error stays ours. Lines are read with a bounded wait.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~Child()
    {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ > 0 && !reaped_) {
            // A bounded wait for it to end by itself, then the kill.
            for (int i = 0; i < 100 && !Reap(false); ++i) {
                usleep(50'000);
            }
            if (!reaped_) {
                kill(pid_, SIGKILL);
                Reap(true);
            }
        }
        if (output_ >= 0) {
            close(output_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(input_, text.data(), text.size()) < 0) {
            std::perror("write to child");
        }
    }

    // The next line, or nothing when none comes within `limit`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads lines until one starts with `prefix`.
    std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
            if (!line || line->rfind(prefix, 0) == 0) {
                return line;
            }
        }
    }

    // Reads until the output holds `text`, and takes everything up to its end.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto at = buffered_.find(text);
            if (at != std::string::npos) {
                buffered_.erase(0, at + text.size());
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[65536];
            const ssize_t got = read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool Reap(bool block)
    {
        int status = 0;
        if (!reaped_ && waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
            reaped_ = true;
        }
        return reaped_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string buffered_;
};

// The host drivers' commands on standard input, until "quit":
//   bcast COUNT INTERVAL_MS  sends COUNT words, one every INTERVAL_MS;
//                            `send(i, word)` sends word i and returns false
//                            when it could not, and the driver prints
//                            "sent I NS" (or "unsent I NS") with the time
//                            taken just before, then "bcast done";
//   players                  prints "players N" with N from `players()`.
template <class Send, class Players>
void RunHostCommands(Send send, Players players, void (*report)(const std::string&))
{
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "bcast") {
            int count = 0;
            int interval = 500;
            words >> count >> interval;
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(interval);
                unsigned char word[wordBytes];
                EncodeWord(static_cast<std::uint32_t>(i), word);
                const std::int64_t at = NowNs();
                const bool sent = send(i, std::as_bytes(std::span(word)));
                report((sent ? "sent " : "unsent ") + std::to_string(i) + " " + std::to_string(at));
            }
            report("bcast done");
        } else if (command == "players") {
            report("players " + std::to_string(players()));
        }
    }
}

}  // namespace bench
