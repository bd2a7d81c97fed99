/*
 * Swaps the process-wide console source and sink for two functions that share one heap-allocated
 * state, and puts the previous pair back on destruction. Reads hand out the input from inputTaken
 * onwards; writes append to the output under a lock, which Output() also takes to copy it.
 */
#include <chat_testing/scoped_console.h>

#include "console_hooks.h"

#include <cstring>
#include <mutex>

namespace chat::testing {

struct ScopedConsoleState {
    std::string input;
    std::size_t inputTaken = 0;
    // Message handlers print from other threads while a test reads Output().
    mutable std::mutex outputLock;
    std::string output;
    ConsoleSource previousSource{};
    ConsoleSink previousSink{};
};

namespace {

long ReadLine(void* context, BYTE* data, std::size_t size)
{
    auto& state = *static_cast<ScopedConsoleState*>(context);
    const std::string_view rest = std::string_view(state.input).substr(state.inputTaken);
    std::size_t take = rest.find('\n');
    // With "ab\ncd" the reads return 3, then 2, then 0, the end of input. A line longer than
    // `size` comes in pieces.
    take = take == std::string_view::npos ? rest.size() : take + 1;
    if (take > size) {
        take = size;
    }
    std::memcpy(data, rest.data(), take);
    state.inputTaken += take;
    return static_cast<long>(take);
}

void Capture(void* context, const char* text, std::size_t size)
{
    auto& state = *static_cast<ScopedConsoleState*>(context);
    std::lock_guard<std::mutex> hold(state.outputLock);
    state.output.append(text, size);
}

}  // namespace

ScopedConsole::ScopedConsole(std::string_view input) : state_(std::make_unique<ScopedConsoleState>())
{
    state_->input = input;
    state_->previousSource = ReplaceConsoleSource({ReadLine, state_.get()});
    state_->previousSink = ReplaceConsoleSink({Capture, state_.get()});
}

ScopedConsole::~ScopedConsole()
{
    // The hooks hold a raw pointer to the state, so both are replaced before state_ frees it.
    ReplaceConsoleSink(state_->previousSink);
    ReplaceConsoleSource(state_->previousSource);
}

std::string ScopedConsole::Output() const
{
    std::lock_guard<std::mutex> hold(state_->outputLock);
    return state_->output;
}

}  // namespace chat::testing
