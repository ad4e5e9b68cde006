// The hang-up watcher puts a connection in its epoll set only when its handler outlives a
// tick: short requests cost no system call, a long one is still cancelled when its client goes.
#include "http/conn/hangup_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "loopback_clients.h"

namespace {

using conntest::waitFor;

TEST(HangupWatcher, ShortRequestsAreNeverRegisteredLongOnesAreCancelledOnHangUp) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[0]), client(pair[1]);
    HangupWatcher watcher;
    for (uint64_t id = 1; id <= 1000; ++id) {
        Context ctx;
        watcher.watch(id, server.get(), ctx);
        watcher.unwatch(id, server.get());
    }
    // A tick may fall between one watch and its unwatch, not between hundreds.
    EXPECT_LT(watcher.registrations(), 10u);

    Context running;
    watcher.watch(5000, server.get(), running);
    ASSERT_TRUE(waitFor([&] { return watcher.registrations() > 0; }));
    client.reset();
    EXPECT_TRUE(waitFor([&] { return running.cancelled(); }));
    watcher.unwatch(5000, server.get());
}

}  // namespace
