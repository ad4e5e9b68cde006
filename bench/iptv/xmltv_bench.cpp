// Downloads and parses one XMLTV guide the way the guide cache does, and prints
// "<seconds> <peak-rss-KiB> <rss-before-KiB> <channels> <programmes>".
//
//   xmltv_bench <url>     (the address guard of the environment applies)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/strings.h"
#include "epg/xmltv.h"
#include "http/client.h"

namespace {

long statusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + ":")) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xmltv_bench <url>\n");
        return 2;
    }
    long before = statusKiB("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    const HttpClient client;
    auto guide =
        fetchXMLTV(client, argv[1], AddressPolicy::parse(getEnv("TARVIX_ALLOW_PRIVATE_UPSTREAMS")));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!guide) {
        std::fprintf(stderr, "no guide from %s\n", argv[1]);
        return 1;
    }
    size_t progs = 0;
    for (const auto& [id, list] : guide->byID) {
        progs += list.size();
    }
    std::printf("%.2f %ld %ld %zu %zu\n", secs, statusKiB("VmHWM"), before, guide->byID.size(),
                progs);
    return 0;
}
