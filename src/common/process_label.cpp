/*
 * Builds a process label from environment variables, falling back to the host name and process id.
 */
#include "common/process_label.h"

#include <unistd.h>

#include "common/strings.h"

std::string processLabel() {
    if (getEnv("DATABASE_URL").empty()) {
        return "";
    }
    if (std::string name(trimSpace(getEnv("PROCESS_NAME"))); !name.empty()) {
        return name;
    }
    // The zeroed buffer is passed one byte short, so even a truncated host name stays
    // null-terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return std::string(host[0] ? host : "this host") + ", pid " + std::to_string(::getpid());
}
