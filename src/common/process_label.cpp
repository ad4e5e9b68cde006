/*
 * Picks the label in order: none without a database URL, then the given name, then host and
 * process id.
 */
#include "common/process_label.h"

#include <unistd.h>

#include "common/strings.h"

std::string processLabel(const std::string& databaseURL, const std::string& name) {
    if (databaseURL.empty()) {
        return "";
    }
    if (!name.empty()) {
        return name;
    }
    // Zeroed, with the last byte held back, so a truncated host name is still terminated.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return std::string(host[0] ? host : "this host") + ", pid " + std::to_string(::getpid());
}
