// A child process tied to a request's context ends when the client hangs up.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/child_process.h"
#include "http/context.h"

namespace {

TEST(ChildProcess, EndsWithTheRequestsCancellation) {
    Context ctx;
    ChildCommand command;
    command.args = {"sleep", "60"};
    auto child = ChildProcess::start(command);
    ASSERT_TRUE(child.has_value());
    auto subscription = (*child)->endWith(ctx);
    EXPECT_FALSE((*child)->exited());
    ctx.cancel();
    EXPECT_EQ((*child)->wait(), 128 + SIGTERM);
}

}  // namespace
