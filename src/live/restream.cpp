/*
 * Turns live sources into HLS playlists on disk, running one ffmpeg child per channel id. A
 * caller's request waits in a queue until the launcher thread has dealt with it; a waiter thread
 * per child then blocks until the child exits and moves its entry to ended_, from where the
 * launcher joins and frees it. mu_ guards the state these threads share, and methods named Locked
 * expect it held. Strays of an earlier run are killed before the registry exists.
 */
#include "live/restream.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "common/log.h"
#include "common/metrics.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "media/classify.h"

namespace fs = std::filesystem;

// Gives the arguments without the program name, which the caller puts in front. Options for the
// input must stand before "-i". Video is copied and audio becomes stereo AAC; eight segments of
// about 2 seconds keep some 16 seconds in the playlist, longer when the copied video's key frames
// are further apart.
std::vector<std::string> restreamArgs(std::string_view source, std::string_view playlist,
                                      std::string_view tcUrl) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    if (classifyLiveURL(source).kind == "rtsp") {
        args.insert(args.end(), {"-rtsp_transport", "tcp"});
    }
    if (!tcUrl.empty()) {
        args.insert(args.end(), {"-rtmp_tcurl", std::string(tcUrl)});
    }
    args.insert(args.end(), {"-i", std::string(source), "-c:v", "copy", "-c:a", "aac", "-ac", "2",
                             "-f", "hls", "-hls_time", "2", "-hls_list_size", "8", "-hls_flags",
                             "delete_segments+append_list", std::string(playlist)});
    return args;
}

RestreamRegistry::RestreamRegistry() {
    stopHook_ = addStopHook([this] { stop(); });
    launcher_ = std::thread([this] { launcherLoop(); });
}

RestreamRegistry::~RestreamRegistry() {
    // The hook captures this, so it goes before the object does.
    removeStopHook(stopHook_);
    stop();
}

// Blocks until the launcher has started the child or failed to. The job lives on this stack and
// the queue holds only its address, so returning before done is set would leave the launcher a
// dangling pointer.
Result<pid_t> RestreamRegistry::start(const std::string& id, ChildCommand command,
                                      RestreamQuota quota) {
    if (command.deathSignal == 0) {
        command.deathSignal = SIGKILL;
    }
    Job job{id, quota.owner, std::move(command)};
    std::unique_lock lock(mu_);
    if (stopping_) {
        return fail(ErrorCode::Unavailable, "restreams have stopped");
    }
    if (std::string refused = overQuotaLocked(id, quota); !refused.empty()) {
        return fail(ErrorCode::Conflict, refused);
    }
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&job] { return job.done; });
    return job.result;
}

// Only asks the child to end. Its entry stays in running_, and counts against the quota, until the
// waiter has seen the exit.
void RestreamRegistry::end(const std::string& id) {
    std::scoped_lock lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
        it->second.child->terminate();
    }
}

pid_t RestreamRegistry::running(const std::string& id) const {
    std::scoped_lock lock(mu_);
    auto it = running_.find(id);
    return it == running_.end() ? -1 : it->second.child->pid();
}

// Returns the refusal, or "" when the start may go ahead; a limit of 0 means none. The id itself
// is left out because a restart replaces its child: with perOwner 2 and a and b running, c is
// refused (2 >= 2) but b may start again (1 < 2).
std::string RestreamRegistry::overQuotaLocked(const std::string& id,
                                              const RestreamQuota& quota) const {
    size_t all = 0;
    size_t owners = 0;
    auto count = [&](const std::string& otherId, const std::string& owner) {
        if (otherId != id) {
            ++all;
            owners += owner == quota.owner ? 1 : 0;
        }
    };
    for (const auto& [otherId, entry] : running_) {
        count(otherId, entry.owner);
    }
    for (const Job* job : jobs_) {
        count(job->id, job->owner);
    }
    // This job has left jobs_ and may not be in running_ yet; without it a start made meanwhile
    // would slip past the limit.
    if (launching_ != nullptr) {
        count(launching_->id, launching_->owner);
    }
    if (quota.perOwner > 0 && owners >= quota.perOwner) {
        return fmt::format(
            "You already run {} restreams. Wait until one ends before adding another.",
            quota.perOwner);
    }
    if (quota.total > 0 && all >= quota.total) {
        return fmt::format(
            "This server already runs as many restreams as it may ({}). Try again when one ends.",
            quota.total);
    }
    return "";
}

size_t RestreamRegistry::size() const {
    std::scoped_lock lock(mu_);
    return running_.size();
}

void RestreamRegistry::stop() {
    std::scoped_lock once(stopMu_);  // a second caller waits for the first to finish
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
        for (auto& [id, entry] : running_) {
            entry.child->terminate();
        }
        // Replaced children may still be alive, and the launcher does not return before they are
        // gone.
        for (Entry& entry : replaced_) {
            entry.child->terminate();
        }
    }
    cv_.notify_all();
    if (launcher_.joinable()) {
        launcher_.join();
    }
}

// Launches happen on this one thread, so two starts for the same id cannot overlap. It outlives
// the children: it returns only after stopping_ is set and every entry has been reaped.
void RestreamRegistry::launcherLoop() {
    std::unique_lock lock(mu_);
    while (true) {
        cv_.wait(lock, [this] {
            return !jobs_.empty() || !ended_.empty() ||
                   (stopping_ && running_.empty() && replaced_.empty());
        });
        reapEnded(lock);
        while (!jobs_.empty()) {
            Job* job = jobs_.front();
            jobs_.pop_front();
            // Queued jobs are still answered during a stop, since each has a caller blocked in
            // start().
            if (stopping_) {
                job->result = fail(ErrorCode::Unavailable, "restreams have stopped");
            } else {
                launching_ = job;
                // Launching can wait for an old child to exit, and launch() takes mu_ itself.
                lock.unlock();
                launch(*job);
                lock.lock();
                launching_ = nullptr;
            }
            job->done = true;
            cv_.notify_all();
        }
        // ended_ is checked again because a child may have ended during a launch; its waiter must
        // be joined before the registry is destroyed.
        if (stopping_ && jobs_.empty() && running_.empty() && replaced_.empty() && ended_.empty()) {
            return;
        }
    }
}

void RestreamRegistry::launch(Job& job) {
    // A child the id already has is ended first, so that two never write the same playlist.
    ChildProcess* previous = nullptr;
    {
        std::scoped_lock lock(mu_);
        if (auto it = running_.find(job.id); it != running_.end()) {
            it->second.child->terminate();
            previous = it->second.child.get();
            replaced_.push_back(std::move(it->second));
            running_.erase(it);
            countedLocked();
        }
    }
    // Waited for without mu_, so other calls are not held up while the old child exits. Moving the
    // entry to replaced_ left the child at the same address.
    if (previous != nullptr) {
        previous->wait();  // still owned: its waiter moves it to ended_, which only we free
    }
    auto child = ChildProcess::start(job.command);
    if (!child) {
        job.result = fail(child.error());
        return;
    }
    std::scoped_lock lock(mu_);
    // stop() may have run while the child was starting and so missed it. The child is still
    // registered below, so it is waited for and reaped like the others.
    if (stopping_) {
        (*child)->terminate();
    }
    job.result = (*child)->pid();
    Entry& entry = running_[job.id];
    entry.owner = job.owner;
    entry.serial = nextSerial_++;
    entry.child = std::move(*child);
    // mu_ is held until this function returns, so the waiter of a child that exits at once still
    // finds a complete entry. It gets the child's address, which stays valid when the entry moves
    // between containers.
    entry.waiter = std::thread([this, id = job.id, serial = entry.serial, c = entry.child.get()] {
        waitFor(id, serial, c);
    });
    countedLocked();
}

void RestreamRegistry::waitFor(std::string id, uint64_t serial, ChildProcess* child) {
    int status = child->wait();
    logf("live restream ended {} (exit status {})", id, status);
    std::scoped_lock lock(mu_);
    // The serial tells children of one id apart: if child 3 was replaced by 4, the waiter of 3
    // finds 4 here and must take its own entry from replaced_ instead.
    if (auto it = running_.find(id); it != running_.end() && it->second.serial == serial) {
        ended_.push_back(std::move(it->second));
        running_.erase(it);
        countedLocked();
    } else {
        auto old = std::find_if(replaced_.begin(), replaced_.end(),
                                [serial](const Entry& e) { return e.serial == serial; });
        if (old != replaced_.end()) {
            ended_.push_back(std::move(*old));
            replaced_.erase(old);
        }
    }
    cv_.notify_all();
}

// Called with mu_ held and returns with it held, but lets go in between, so the caller must look
// at shared state afresh.
void RestreamRegistry::reapEnded(std::unique_lock<std::mutex>& lock) {
    if (ended_.empty()) {
        return;
    }
    std::vector<Entry> done;
    done.swap(ended_);
    lock.unlock();
    for (Entry& entry : done) {
        // The waiter uses the child through a plain pointer, so it is joined before the child is
        // freed.
        entry.waiter.join();
        entry.child.reset();
    }
    lock.lock();
}

// Called with mu_ held after each change to running_; children in replaced_ are not in the gauge.
void RestreamRegistry::countedLocked() const {
    metrics::set("tarvix_live_restreams", {}, static_cast<double>(running_.size()));
}

namespace {

// The whole of a /proc file; "" when it cannot be read. Plain reads: the process may end while
// it is read, and the stream library answers that read error with an exception.
std::string readProc(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    if (!fd.valid()) {
        return out;
    }
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A read error drops what was read so far, so no caller works on half a file.
            return n == 0 ? out : std::string();
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The kernel ends each argument with a zero byte: "ffmpeg\0-i\0" gives two arguments. Empty
// arguments are kept, and a process without a command line gives an empty list.
std::vector<std::string> commandLine(const std::string& pid) {
    const std::string raw = readProc("/proc/" + pid + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Whether p lies strictly inside dir, which must already be canonical. With dir /srv/live,
// /srv/live/a/x.ts gives "a/x.ts" and passes; /srv/live2 gives "../live2" and the folder itself
// ".", and both fail.
bool beneath(const fs::path& p, const fs::path& dir) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) {
        real = p.lexically_normal();
    }
    fs::path rel = real.lexically_relative(dir);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold blanks).
std::string parentOf(const std::string& pid) {
    const std::string line = readProc("/proc/" + pid + "/stat");
    // The last bracket counts, as the name may hold one too: "12 (a) b) S 7" leaves " S 7", so the
    // parent is 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    return ppid;
}

// Whether the process runs this same program: another server started in the same folder keeps
// the restreams it runs.
bool runsThisProgram(const std::string& pid) {
    std::error_code a, b;
    fs::path self = fs::read_symlink("/proc/self/exe", a);
    fs::path other = fs::read_symlink("/proc/" + pid + "/exe", b);
    // A link that cannot be read counts as another program, so an ffmpeg whose parent is gone is
    // not spared.
    return !a && !b && self == other;
}

bool isNumber(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// Kills ffmpeg processes that write under liveDir and returns how many. Children of this very
// process are included, so it must run before any restream is started.
int endStrayRestreams(const std::string& liveDir) {
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(fs::absolute(liveDir, ec), ec);
    if (ec || dir.empty()) {
        return 0;
    }
    const std::string self = std::to_string(::getpid());
    int ended = 0;
    // Processes come and go during the scan: every step takes an error code instead of throwing.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (!isNumber(pid) || pid == self) {
            continue;
        }
        std::vector<std::string> args = commandLine(pid);
        if (args.empty() || fs::path(args[0]).filename() != "ffmpeg") {
            continue;
        }
        std::error_code cwdErr;
        const fs::path cwd = fs::read_symlink("/proc/" + pid + "/cwd", cwdErr);
        if (cwdErr) {
            continue;  // not ours to look into, nor to end
        }
        bool writesHere = std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
            // Addresses are no files here, and an empty argument would resolve to the working
            // directory itself.
            if (a.empty() || a.find("://") != std::string::npos) {
                return false;
            }
            fs::path p(a);
            // A relative argument is meant from that process's working directory, not from ours.
            return beneath(p.is_absolute() ? p : cwd / p, dir);
        });
        const std::string parent = parentOf(pid);
        if (!writesHere || (parent != self && runsThisProgram(parent))) {
            continue;
        }
        if (::kill(std::stoi(pid), SIGKILL) == 0) {
            logf("live restream: ended stray ffmpeg {} writing under {}", pid, dir.string());
            ++ended;
        }
    }
    return ended;
}

std::shared_ptr<RestreamRegistry> startLiveRestreams() {
    endStrayRestreams(std::string(kLiveDir));
    metrics::describe("tarvix_live_restreams", "gauge", "Running restream children.");
    metrics::set("tarvix_live_restreams", {}, 0);
    return std::make_shared<RestreamRegistry>();
}

namespace {

// Letters, digits, "-" and "_" only: without "/" or "." an id such as "../x" cannot lead out of
// the live folder.
bool safeID(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

}  // namespace

// Returns the address to play. For id "ab12" that is "/livehls/ab12/index.m3u8", given once ffmpeg
// has started, which may be before the playlist exists. When no restream can run it falls back to
// `shown`, and only a quota refusal is an error.
Result<std::string> startLiveRestream(RestreamRegistry& registry, const std::string& id,
                                      const std::string& shown, const RestreamTarget& target,
                                      const RestreamQuota& quota) {
    if (!safeID(id)) {
        logf("live restream: channel id \"{}\" cannot name a folder", id);
        return shown;
    }
    const std::string dir = std::string(kLiveDir) + "/" + id;
    ::mkdir("data", 0755);
    ::mkdir(std::string(kLiveDir).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);  // errors show when ffmpeg cannot write
    const std::string playlist = dir + "/index.m3u8";

    const std::string ffmpeg = findInPath("ffmpeg");
    if (ffmpeg.empty()) {
        logf("live restream: ffmpeg not found; install it to play RTMP/RTSP in the browser");
        return shown;
    }
    ChildCommand command;
    command.args = restreamArgs(target.url, playlist, target.tcUrl);
    command.args.insert(command.args.begin(), ffmpeg);
    command.out = STDOUT_FILENO;
    command.err = STDERR_FILENO;
    auto started = registry.start(id, std::move(command), quota);
    // Conflict is the code of a quota refusal, which the member should read; other failures are
    // logged.
    if (!started && started.error().code == ErrorCode::Conflict) {
        return fail(started.error());
    }
    if (!started) {
        logf("live restream: {}", started.error().message);
        return shown;
    }
    logf("live restream started {}", id);
    return "/livehls/" + id + "/index.m3u8";
}
