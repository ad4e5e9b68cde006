/*
 * Gives the start-up wait: 60 seconds unless the environment holds a whole number of 0 or more.
 */
#include "common/startup_wait.h"

#include "common/strings.h"

std::chrono::seconds startupWait() {
    long long seconds = 60;
    if (std::string text = getEnv("STARTUP_WAIT_SECONDS"); !text.empty()) {
        long long parsed = 0;
        if (parseInt64(text, parsed) && parsed >= 0) {
            seconds = parsed;
        }
    }
    return std::chrono::seconds(seconds);
}
