#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Writes the errno of a failed step to the parent and leaves. Runs in the forked child, where
// only async-signal-safe calls are allowed.
[[noreturn]] void failInChild(int reportFd) {
    int err = errno;
    (void)!::write(reportFd, &err, sizeof err);
    ::_exit(127);
}

// The forked child's set-up up to exec: the same clean start as the posix_spawn path gives, plus
// the death signal. Async-signal-safe calls only: the parent has other threads.
[[noreturn]] void execInChild(const ChildCommand& command, const char* path, char* const* argv,
                              pid_t parent, int reportFd) {
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, command.deathSignal) != 0) {
        failInChild(reportFd);
    }
    // The starter may have gone between fork and prctl: then nobody would send the signal.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int wanted[3] = {command.in, command.out, command.err};
    // Descriptors to hand over are moved above 2 first, so that one target's dup2 cannot close
    // what another target still needs.
    int moved[3];
    for (int target = 0; target < 3; ++target) {
        moved[target] = wanted[target] < 0 ? ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY)
                                           : ::fcntl(wanted[target], F_DUPFD, 3);
        if (moved[target] < 0) {
            failInChild(reportFd);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (::dup2(moved[target], target) < 0) {
            failInChild(reportFd);
        }
    }
    if (!command.workDir.empty() && ::chdir(command.workDir.c_str()) != 0) {
        failInChild(reportFd);
    }
    // Nothing else of the server's reaches the child: from 3 up, everything closes at exec (the
    // report pipe with it, which tells the parent that exec succeeded).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != reportFd) {
                ::close(fd);
            }
        }
    }
    ::execve(path, argv, environ);
    failInChild(reportFd);
}

// Starts the child by fork and exec, for what posix_spawn cannot set up (the death signal).
// Returns 0 and the pid, or the errno of the step that failed.
int forkChild(const ChildCommand& command, char* const* argv, pid_t* pid) {
    const std::string path = findInPath(command.args[0]);
    if (path.empty()) {
        return ENOENT;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    if (child == 0) {
        ::close(report[0]);
        execInChild(command, path.c_str(), argv, parent, report[1]);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        // exec did not happen: the child has left already, reap it here.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err != 0 ? err : ECHILD;
    }
    *pid = child;
    return 0;
}

}  // namespace

std::string findInPath(const std::string& program) {
    if (program.empty()) {
        return "";
    }
    if (program.find('/') != std::string::npos) {
        return isExecutableFile(program) ? program : "";
    }
    const char* env = std::getenv("PATH");
    std::string_view rest = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return "";
        }
        rest.remove_prefix(colon + 1);
    }
}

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
    int rc = command.deathSignal != 0
                 ? forkChild(command, argv.data(), &pid)
                 : posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), environ);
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
