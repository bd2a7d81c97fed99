/*
 * Keeps one process-wide, mutex-guarded list of "object.method" strings in call order, which tests
 * read back whole or filtered by method name.
 */
#include <chat_fakes/event_log.h>

#include <algorithm>

namespace chat::fakes {

void EventLog::Add(std::string_view object, std::string_view method)
{
    std::string event;
    event.reserve(object.size() + 1 + method.size());
    event.append(object).append(".").append(method);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

void EventLog::Clear()
{
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<std::string> EventLog::All() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> EventLog::Of(const std::vector<std::string_view>& methods, std::string_view from) const
{
    std::lock_guard lock(mutex_);
    auto start = events_.begin();
    if (!from.empty()) {
        // A from that matches no event leaves start at the end, so nothing is picked; a matching
        // event is itself included.
        start = std::find(events_.begin(), events_.end(), from);
    }
    std::vector<std::string> picked;
    for (auto it = start; it != events_.end(); ++it) {
        // Cuts after the last dot, so object names may contain dots: "host.copy.AddRef" gives
        // "AddRef".
        const std::string_view method = std::string_view(*it).substr(it->rfind('.') + 1);
        if (std::find(methods.begin(), methods.end(), method) != methods.end()) {
            picked.push_back(*it);
        }
    }
    return picked;
}

EventLog& Events()
{
    static EventLog log;
    return log;
}

}  // namespace chat::fakes
