// Checks of the services a process depends on beyond its own folder and object store (its
// database, its Redis server), registered at start and run by /healthz.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

// Adds a check under a name ("database", "redis"); called at start, before serving.
void addHealthCheck(std::string name, std::function<Status()> check);

// The first failing check as "name: message"; nothing when all pass (or none is registered).
std::optional<std::string> failingHealthCheck();
