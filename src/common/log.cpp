#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <string>

void logLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = prefix;
    line.append(text);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
    // One fwrite per line keeps lines from concurrent threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}
