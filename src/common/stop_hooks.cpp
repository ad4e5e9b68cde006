#include "common/stop_hooks.h"

#include <map>
#include <mutex>

namespace {

std::mutex& hooksMutex() {
    static std::mutex mu;
    return mu;
}

// Keyed by id, so newest first is reverse order.
std::map<StopHookId, std::function<void()>>& hooks() {
    static std::map<StopHookId, std::function<void()>> all;  // guarded by hooksMutex()
    return all;
}

StopHookId nextId = 1;  // guarded by hooksMutex()

}  // namespace

StopHookId addStopHook(std::function<void()> hook) {
    std::scoped_lock lock(hooksMutex());
    StopHookId id = nextId++;
    hooks().emplace(id, std::move(hook));
    return id;
}

void removeStopHook(StopHookId id) {
    std::scoped_lock lock(hooksMutex());
    hooks().erase(id);
}

void runStopHooks() {
    std::map<StopHookId, std::function<void()>> taken;
    {
        std::scoped_lock lock(hooksMutex());
        taken.swap(hooks());
    }
    // Hooks run outside the lock: a hook may add or remove others.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        it->second();
    }
}
