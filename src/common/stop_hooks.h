// Work to do when the server stops in order (SIGTERM, SIGINT, after a self-update):
// ending child processes, flushing what is buffered. Hooks run once, newest first.
#pragma once

#include <cstdint>
#include <functional>

using StopHookId = uint64_t;

// Registers a hook; the id removes it again when its owner goes away first.
StopHookId addStopHook(std::function<void()> hook);
void removeStopHook(StopHookId id);

// Runs every registered hook once, newest first, and forgets them. Safe to call more than once.
void runStopHooks();
