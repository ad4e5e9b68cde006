// Deployment modes and version, decided from the environment and the process
// arguments on every call (nothing is cached, so a changed setting applies at once).
#pragma once

#include <string>
#include <vector>

// Records the process arguments (argument zero included) for the mode flags.
void setProcessArgs(int argc, char** argv);
void setProcessArgs(std::vector<std::string> args);

bool cinemaMode();
bool desktopPlayer();
bool operatorMode();
bool tvOnly();

// The version shown on pages: APP_VERSION, ./VERSION, VERSION beside the
// program file, then the built-in version.
std::string appVersion();
// The Cinema host a desktop copy sends titles to, without trailing slashes.
std::string cinemaHost();
// The version and Cinema host compiled into the program.
std::string builtinVersion();
std::string builtinCinemaHost();
