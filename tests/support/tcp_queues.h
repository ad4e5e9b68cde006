// The receive queues of this network namespace's TCP connections (/proc/net/tcp): whether a
// process has taken up the bytes sent to it, without timing it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Bytes waiting unread on the connections whose local port is `localPort` (and whose remote
// port is `remotePort`, when given); -1 when there is no such connection.
inline long unreadBytesAt(int localPort, int remotePort = -1) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    long unread = -1;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto here = local.find(':');
        const auto there = remote.find(':');
        const auto split = queues.find(':');
        if (here == std::string::npos || there == std::string::npos || split == std::string::npos ||
            state == "0A") {  // 0A: listening
            continue;
        }
        if (std::stoi(local.substr(here + 1), nullptr, 16) != localPort ||
            (remotePort >= 0 && std::stoi(remote.substr(there + 1), nullptr, 16) != remotePort)) {
            continue;
        }
        unread = (unread < 0 ? 0 : unread) +
                 static_cast<long>(std::stoul(queues.substr(split + 1), nullptr, 16));
    }
    return unread;
}
