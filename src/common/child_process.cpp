#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

Error spawnError(const std::string& what, int err) {
    return Error{ErrorCode::Unavailable, what + ": " + std::strerror(err)};
}

// Frees the spawn attributes and file actions however start() leaves.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int statusCode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildCommand& command) {
    if (command.args.empty() || command.args[0].empty()) {
        return fail(ErrorCode::Invalid, "start child: no program given");
    }
    SpawnSetup s;
    // Dispositions: every signal back to its default (an ignored SIGPIPE or SIGTERM of the
    // server must not be inherited), nothing blocked, and a process group of its own.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int wanted[3] = {command.in, command.out, command.err};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] < 0) {
            posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&s.actions, wanted[target], target);
        }
    }
    // Nothing else of the server's reaches the child, whatever flags its descriptors carry.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (!command.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&s.actions, command.workDir.c_str());
    }
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 1);
    for (const std::string& a : command.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        return fail(spawnError("start " + command.args[0] + ": eventfd", errno));
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) {
        return fail(spawnError("start " + command.args[0], rc));
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        // Without a pidfd there is no safe way to watch it: end and reap it now.
        int err = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(spawnError("watch " + command.args[0], err));
    }
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(pid, std::move(pidfd), std::move(wake), command.grace));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd wake,
                           std::chrono::milliseconds grace)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      grace_(grace),
      state_(std::make_shared<State>(pid, std::move(wake))) {
    monitor_ = std::thread([this] { monitor(); });
    stopHook_ = addStopHook([state = state_] { state->terminate(); });
}

ChildProcess::~ChildProcess() {
    removeStopHook(stopHook_);
    terminate();
    monitor_.join();
}

void ChildProcess::terminate() { state_->terminate(); }

void ChildProcess::State::terminate() {
    std::scoped_lock lock(mu);
    if (terminating || reaped) {
        return;
    }
    terminating = true;
    // The child is not reaped yet (that happens under mu), so its group id is still its own.
    ::kill(-pid, SIGTERM);
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
}

void ChildProcess::monitor() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point killAt{};
    bool armed = false;
    bool killed = false;
    while (true) {
        int timeout = -1;
        if (armed && !killed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {state_->wake.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            break;  // cannot watch any longer: fall through to a blocking reap
        }
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(state_->wake.get(), &count, sizeof count);
            if (!armed) {
                armed = true;
                killAt = Clock::now() + grace_;
            }
        }
        if (armed && !killed && Clock::now() >= killAt) {
            std::scoped_lock lock(state_->mu);
            ::kill(-pid_, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    State& st = *state_;
    std::unique_lock lock(st.mu);
    // Whatever the leader left running in its group goes with it; the unreaped leader keeps the
    // group id from being reused until this is done.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    st.reaped = true;
    st.status = statusCode(status);
    st.reapedCv.notify_all();
}

int ChildProcess::wait() {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    st.reapedCv.wait(lock, [&st] { return st.reaped; });
    return st.status;
}

bool ChildProcess::exited() const {
    std::scoped_lock lock(state_->mu);
    return state_->reaped;
}

Result<int> runChild(const ChildCommand& command) {
    auto child = ChildProcess::start(command);
    if (!child) {
        return fail(child.error());
    }
    return (*child)->wait();
}
