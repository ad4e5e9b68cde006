#include "common/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

ChildCommand command(std::vector<std::string> args, int out = -1,
                     std::chrono::milliseconds grace = 2000ms) {
    ChildCommand s;
    s.args = std::move(args);
    s.out = out;
    s.grace = grace;
    return s;
}

// Runs the command with its output in a pipe; returns what it printed.
std::string outputOf(std::vector<std::string> args, int deathSignal = 0) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ChildCommand c = command(std::move(args), p[1]);
    c.deathSignal = deathSignal;
    auto child = ChildProcess::start(c);
    ::close(p[1]);
    EXPECT_TRUE(child.has_value());
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (child) {
        EXPECT_EQ((*child)->wait(), 0) << out;
    }
    return out;
}

std::string field(const std::string& text, const std::string& name) {
    auto at = text.find(name + ":");
    if (at == std::string::npos) {
        return "";
    }
    std::istringstream in(text.substr(at + name.size() + 1));
    std::string v;
    in >> v;
    return v;
}

// Whether the process is gone (or only a zombie waiting for its new parent to reap it).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (!(stat >> pidText >> comm >> state)) {
        return true;
    }
    return state == "Z";
}

// A descriptor without close-on-exec and an ignored signal of ours must not reach the child,
// however it is started.
void expectCleanStart(int deathSignal) {
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto oldPipe = std::signal(SIGUSR1, SIG_IGN);
    std::string fds = outputOf({"ls", "/proc/self/fd"}, deathSignal);
    std::string status = outputOf({"cat", "/proc/self/status"}, deathSignal);
    std::string stat = outputOf({"cat", "/proc/self/stat"}, deathSignal);
    std::signal(SIGUSR1, oldPipe);
    ::close(leaked);

    std::istringstream listed(fds);
    std::string fd;
    while (listed >> fd) {
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << fds;  // 3: ls's own
    }
    // Bits of the signals the child ignores; glibc's own reserved ones (32, 33) may show.
    unsigned long long ignored = std::stoull(field(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << field(status, "SigIgn");
    EXPECT_EQ(field(status, "SigBlk"), "0000000000000000");
    std::istringstream s(stat);
    std::string pid, comm, state, ppid, pgrp;
    s >> pid >> comm >> state >> ppid >> pgrp;
    EXPECT_EQ(pid, pgrp) << stat;
    EXPECT_EQ(ppid, std::to_string(::getpid()));
}

TEST(ChildProcess, StartsCleanInItsOwnGroup) { expectCleanStart(0); }

TEST(ChildProcess, WithADeathSignalStartsCleanAndEndsWithItsStartingThread) {
    expectCleanStart(SIGKILL);

    // The signal comes when the thread that started the child ends, whoever holds the child.
    std::unique_ptr<ChildProcess> child;
    std::thread starter([&child] {
        ChildCommand c = command({"sleep", "60"}, -1, 60000ms);
        c.deathSignal = SIGKILL;
        auto started = ChildProcess::start(c);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        child = std::move(*started);
    });
    starter.join();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(), 128 + SIGKILL);

    ChildCommand missing = command({"no-such-program-tarvix"});
    missing.deathSignal = SIGKILL;
    auto failed = ChildProcess::start(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("no-such-program-tarvix"), std::string::npos);
}

TEST(ChildProcess, OneThatIgnoresTerminationIsStillEndedAndReaped) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // The shell ignores SIGTERM and so does the grandchild it leaves running.
    auto child = ChildProcess::start(
        command({"sh", "-c", "trap '' TERM; sleep 60 & echo $!; wait"}, p[1], 200ms));
    ::close(p[1]);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    char buf[64] = {};
    ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
    ::close(p[0]);
    pid_t grandchild = std::atoi(buf);
    ASSERT_GT(grandchild, 0);
    pid_t pid = (*child)->pid();

    (*child)->terminate();
    EXPECT_EQ((*child)->wait(), 128 + SIGKILL);
    EXPECT_TRUE((*child)->exited());
    EXPECT_TRUE(gone(pid));
    // The whole group goes: the grandchild is killed as well (its new parent reaps it).
    for (int i = 0; i < 500 && !gone(grandchild); ++i) {
        ::usleep(10000);
    }
    EXPECT_TRUE(gone(grandchild));
}

TEST(ChildProcess, EndsAtTheServersStopAndWhenDropped) {
    auto first = ChildProcess::start(command({"sleep", "60"}));
    ASSERT_TRUE(first.has_value());
    runStopHooks();
    EXPECT_EQ((*first)->wait(), 128 + SIGTERM);

    pid_t pid = 0;
    {
        auto second = ChildProcess::start(command({"sleep", "60"}));
        ASSERT_TRUE(second.has_value());
        pid = (*second)->pid();
    }
    EXPECT_TRUE(gone(pid));
    // Started without a shell: a missing program fails here, not in a shell's message.
    auto missing = ChildProcess::start(command({"no-such-program-tarvix"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("no-such-program-tarvix"), std::string::npos);
    EXPECT_EQ(*runChild(command({"sh", "-c", "exit 3"})), 3);
}

}  // namespace
