// Deployment modes and version. The modes are start-only settings: main installs them once,
// before the route table that depends on them is built.
#pragma once

#include <memory>
#include <string>

struct Settings;
struct StartSettings;

// Installs the start-only settings every part sees (main, and tests of one mode). Until then
// they are the defaults.
void useStartSettings(const StartSettings& settings);
std::shared_ptr<const StartSettings> startSettings();

bool cinemaMode();
bool desktopPlayer();
bool operatorMode();
bool tvOnly();

// The version shown on pages: APP_VERSION, ./VERSION, VERSION beside the
// program file, then the built-in version.
std::string appVersion(const Settings& settings);
// The same with APP_VERSION as at start, where no settings are at hand (the User-Agent of
// outbound fetches, backup manifests).
std::string appVersion();
// The Cinema host a desktop copy sends titles to, without trailing slashes.
std::string cinemaHost(const Settings& settings);
// The version and Cinema host compiled into the program.
std::string builtinVersion();
std::string builtinCinemaHost();
