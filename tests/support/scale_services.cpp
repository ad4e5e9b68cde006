/*
 * Runs throwaway PostgreSQL and Redis servers on loopback ports, each with its files in a scratch
 * folder that its destructor removes. PostgreSQL is driven through its own command-line tools,
 * which runTool runs to completion, while Redis is a direct child process that is signalled by
 * pid. Both constructors try up to five free ports, and the port stays unset unless a server came
 * up. The stop, start, pause and resume calls let a test take a service away while its clients
 * hold the same URL.
 */
#include "support/scale_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

std::string scratchDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. The empty
    // string on failure is what both constructors test for.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// The newest installed server's program folder (Debian keeps them per major version).
std::string postgresBin() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        // Compared as numbers, so 10 beats 9, which a text comparison would get wrong. A name that
        // is not a number counts as 0, and a missing parent folder just leaves the result empty.
        int version = std::atoi(e.path().filename().c_str());
        if (version > bestVersion && fs::exists(e.path() / "bin" / "pg_ctl")) {
            bestVersion = version;
            best = (e.path() / "bin").string();
        }
    }
    return best;
}

// The caller owns the returned descriptor and must close it; -1 means that nothing took the
// connection.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& dir) {
    // Output gathers stdout and stderr together, in the order written. The status is set only once
    // a child has been waited for, so a failed pipe or fork leaves it at its initial value.
    ToolRun run;
    int pipeFds[2];
    if (argv.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        // These are added to the inherited environment and replace variables of the same name.
        for (const auto& [k, v] : env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // execvp wants mutable char pointers, so they point into this copy, which must not change
        // once ptrs is filled.
        std::vector<std::string> args = argv;
        std::vector<char*> ptrs;
        for (auto& a : args) {
            ptrs.push_back(a.data());
        }
        ptrs.push_back(nullptr);
        ::execvp(ptrs[0], ptrs.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buf[4096];
    // Reads to end of file before waiting, since a child with more output than the pipe holds
    // would block and never exit. End of file needs every write end closed, including the parent's
    // own, closed just above.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        // A signal death is reported the way a shell does it: SIGKILL (9) gives 128 + 9 = 137.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
}

// ---- PostgreSQL -----------------------------------------------------------------------------

PostgresServer::PostgresServer(bool durable)
    : durable_(durable), bin_(postgresBin()), dir_(scratchDir("tarvix-pg")) {
    if (bin_.empty()) {
        error_ = "no PostgreSQL server installed under /usr/lib/postgresql";
        return;
    }
    if (dir_.empty()) {
        error_ = "cannot make a scratch folder";
        return;
    }
    // PostgreSQL refuses to run as root, so its tools then run as nobody. mkdtemp makes the folder
    // private to its creator, so without the chown that user could not enter it.
    if (::geteuid() == 0) {
        passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            error_ = "cannot hand the scratch folder to nobody";
            return;
        }
    }
    ToolRun init = runTool(asServerUser({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "tarvix",
                                         "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"}),
                           {}, dir_);
    if (init.status != 0) {
        error_ = "initdb: " + init.output;
        return;
    }
    // The port is found free before the server binds it: another one when a neighbour took it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // On failure error_ keeps the output and log of the latest attempt.
        if (startOn(freePort())) {
            return;
        }
    }
}

std::vector<std::string> PostgresServer::asServerUser(std::vector<std::string> argv) const {
    if (::geteuid() != 0) {
        return argv;
    }
    // The "--" ends runuser's own options, so that flags such as -D reach the PostgreSQL tool.
    std::vector<std::string> out = {"runuser", "-u", "nobody", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool PostgresServer::startOn(int port) {
    // The Unix socket goes into the scratch folder, which the server's user can write to. Without
    // durable, fsync is off, trading crash safety of the data for speed.
    std::string options = "-p " + std::to_string(port) + " -k " + dir_ +
                          " -c listen_addresses=127.0.0.1 -c max_connections=200" +
                          (durable_ ? "" : " -c fsync=off");
    // The -l log file matters beyond diagnosis: without it the server would inherit runTool's pipe
    // and hold it open, and the read there would not end while the server lives.
    ToolRun start =
        runTool(asServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                              "-w", "-t", "60", "-o", options, "start"}),
                {}, dir_);
    if (start.status != 0) {
        std::ifstream log(dir_ + "/server.log");
        std::stringstream text;
        text << log.rdbuf();
        error_ = "pg_ctl start: " + start.output + text.str();
        return false;
    }
    // Set only after a successful start, so port_ > 0 tells stop, start and the destructor that
    // there is a data folder with a server to manage.
    port_ = port;
    return true;
}

bool PostgresServer::stop() {
    if (port_ <= 0 || stopped_) {
        return stopped_;
    }
    // Immediate mode quits without a shutdown checkpoint, so the next start goes through crash
    // recovery.
    ToolRun run = runTool(
        asServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}), {},
        dir_);
    stopped_ = run.status == 0;
    return stopped_;
}

bool PostgresServer::start() {
    // Reuses the first port and data folder, so URLs given out earlier work again.
    if (port_ <= 0 || !startOn(port_)) {
        return false;
    }
    stopped_ = false;
    return true;
}

PostgresServer::~PostgresServer() {
    if (port_ > 0 && !stopped_) {
        (void)runTool(
            asServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}),
            {}, dir_);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string PostgresServer::url(const std::string& database) const {
    return "postgresql://tarvix@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::createDatabase(const std::string& name) {
    (void)psql("postgres", "CREATE DATABASE \"" + name + "\"");
    // The URL is returned whatever psql reported, for instance when the database already exists.
    return url(name);
}

ToolRun PostgresServer::psql(const std::string& database, const std::string& sql) const {
    // The flags skip the user's psqlrc and print bare rows, so "SELECT 1" outputs just "1" and a
    // newline.
    return runTool({bin_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                    "127.0.0.1", "-p", std::to_string(port_), "-U", "tarvix", "-d", database, "-c",
                    sql});
}

// ---- Redis ----------------------------------------------------------------------------------

RedisServer::RedisServer() : dir_(scratchDir("tarvix-redis")) {
    if (dir_.empty()) {
        error_ = "cannot make a scratch folder";
        return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOn(freePort())) {
            return;
        }
    }
}

bool RedisServer::startOn(int port) {
    // The server stays in the foreground after exec, so pid_ is the server itself and can be
    // signalled and waited for directly.
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir_.c_str()) != 0) {
            ::_exit(126);
        }
        int log = ::open("server.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::string portText = std::to_string(port);
        ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no", "--dir", dir_.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        // An early exit, such as on a port already taken, is noticed here at once instead of after
        // all 1000 rounds of 10 ms.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream log(dir_ + "/server.log");
            std::stringstream text;
            text << log.rdbuf();
            error_ = "redis-server: " + text.str();
            return false;
        }
        // command() connects to port_, so it has to be set before the PING and is cleared again
        // when no answer comes.
        port_ = port;
        if (command("PING").starts_with("+PONG")) {
            return true;
        }
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "redis-server did not answer";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

void RedisServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes later pause, resume and destructor calls skip the signals, which could otherwise
        // hit a process that reused the pid.
        pid_ = -1;
    }
}

void RedisServer::pause() {
    // A stopped process keeps its sockets open, so clients see silence and run into their timeouts
    // instead of a refused connection.
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void RedisServer::resume() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

RedisServer::~RedisServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a paused server takes the signal once it runs again
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string RedisServer::url(int database) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
}

std::string RedisServer::command(const std::string& line) const {
    int fd = connectTo(port_);
    if (fd < 0) {
        return {};
    }
    std::string request = line + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return {};
    }
    // One single-line reply per command ("+OK", ":5", "-ERR ...").
    std::size_t commands = 1;
    // Commands may be sent together, separated by CRLF: "INCR n\r\nINCR n" holds one separator, so
    // two reply lines are awaited.
    for (std::size_t at = line.find("\r\n"); at != std::string::npos;
         at = line.find("\r\n", at + 2)) {
        ++commands;
    }
    std::string reply;
    char buf[4096];
    // Recounts the whole reply each time, because a CRLF can be split between two reads.
    auto lines = [&] {
        std::size_t n = 0;
        for (std::size_t at = reply.find("\r\n"); at != std::string::npos;
             at = reply.find("\r\n", at + 2)) {
            ++n;
        }
        return n;
    };
    while (lines() < commands) {
        pollfd p{fd, POLLIN, 0};
        // The 10 s limit applies to each wait, not to the whole call. On a timeout or a closed
        // connection, whatever has arrived so far is returned, possibly nothing.
        if (::poll(&p, 1, 10000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}
