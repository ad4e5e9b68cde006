// A stream proxy on settings the test chooses: loopback upstreams allowed unless it says
// otherwise, changed live as the App's settings are.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "app/settings.h"
#include "iptv/proxy.h"

// The allowance every origin of these tests needs: they listen on 127.0.0.1.
inline const EnvVars kLoopbackUpstreams{{"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};

class TestRelay {
public:
    explicit TestRelay(const EnvVars& vars = kLoopbackUpstreams) { use(vars); }

    // Requests from now on see these settings.
    void use(const EnvVars& vars) {
        auto next = std::make_shared<const Settings>(readSettings(vars));
        std::scoped_lock lock(mu_);
        settings_ = std::move(next);
    }

    IPTVRelay& operator*() { return relay_; }
    IPTVRelay* operator->() { return &relay_; }

private:
    std::mutex mu_;
    std::shared_ptr<const Settings> settings_;  // guarded by mu_
    IPTVRelay relay_{IPTVRelay::Deps{.settings =
                                         [this] {
                                             std::scoped_lock lock(mu_);
                                             return settings_;
                                         },
                                     .openOutStream = nullptr}};
};
