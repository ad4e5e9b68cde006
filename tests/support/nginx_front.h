// nginx in front of server processes, configured from the shipped load-balancer file
// (deploy/nginx.conf) with its upstream servers and its listening port swapped for scratch
// loopback ports. Ended and removed with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class NginxFront {
public:
    explicit NginxFront(const std::vector<int>& upstreamPorts);
    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // The deploy file with the upstream servers and the listening port replaced.
    static std::string siteConfig(const std::string& shipped, const std::vector<int>& upstreams,
                                  int listenPort);

private:
    bool startOn(int port, const std::vector<int>& upstreams);

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
};
