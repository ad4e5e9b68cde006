// Child processes (ffmpeg, ffprobe, restreams): one way to start, end and reap them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/stop_hooks.h"
#include "common/unique_fd.h"

struct ChildCommand {
    // The program and its arguments. Run without a shell; a program name without a slash is
    // looked up in PATH.
    std::vector<std::string> args;
    // Descriptors that become the child's standard input, output and error; -1 gives /dev/null.
    int in = -1;
    int out = -1;
    int err = -1;
    std::string workDir;  // "" for the server's own
    // How long terminate() waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds grace{2000};
    // Signal the child receives when the thread that started it ends (0: none), so that it
    // cannot outlive a server that is killed outright. The kernel ties this to the starting
    // thread, not to the process: start such children from a thread that lives as long as they
    // may.
    int deathSignal = 0;
};

// A running child. It inherits no descriptor of the server but the three given, starts with
// default signal dispositions and an empty signal mask, and leads its own process group, so that
// ending it ends whatever it started too. It is ended by terminate(), by the server's stop hooks,
// by the cancellation it was tied to with endWith(), and when this object goes away; it is always
// reaped. Safe for use from several threads.
class ChildProcess {
public:
    [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const ChildCommand& command);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends the child (see terminate()) and waits until it is reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Sends SIGTERM to the child's process group, and SIGKILL once the grace time has passed if
    // it is still there. Returns at once; calling it again changes nothing.
    void terminate();

    // Waits until the child has ended and been reaped: its exit code, or 128 + the signal that
    // ended it.
    int wait();
    // Whether the child has ended and been reaped.
    bool exited() const;

    // Ends the child when the context is cancelled (a request's client hanging up). Works with
    // any context offering onCancel(fn); keep the returned subscription while the child runs.
    template <class Ctx>
    [[nodiscard]] auto endWith(const Ctx& ctx) {
        return ctx.onCancel([this] { terminate(); });
    }

private:
    // What terminate() needs, shared with the stop hook: a hook that runs while this object is
    // being destroyed still finds it, and finds the child reaped.
    struct State {
        State(pid_t p, UniqueFd w) : pid(p), wake(std::move(w)) {}
        void terminate();

        const pid_t pid;
        UniqueFd wake;  // eventfd: tells the monitor that terminate() was called
        std::mutex mu;
        std::condition_variable reapedCv;
        bool terminating = false;  // guarded by mu
        bool reaped = false;       // guarded by mu; once set, pid may belong to someone else
        int status = -1;           // guarded by mu
    };

    ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd wake, std::chrono::milliseconds grace);
    void monitor();

    const pid_t pid_;
    UniqueFd pidfd_;
    const std::chrono::milliseconds grace_;
    std::shared_ptr<State> state_;
    StopHookId stopHook_ = 0;
    std::thread monitor_;
};

// The file a program name without a slash names on PATH, as the child would be started with;
// "" when there is none. A name with a slash is returned as is when it is executable.
std::string findInPath(const std::string& program);

// Runs the child to its end and returns its exit code, as wait() does.
[[nodiscard]] Result<int> runChild(const ChildCommand& command);
