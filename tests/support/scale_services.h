// Real PostgreSQL and Redis servers for tests, each in a scratch directory on a scratch loopback
// port, ended and removed with the object.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// The outcome of a program run to its end.
struct ToolRun {
    int status = -1;     // exit status; 128 + signal when killed; -1 when it could not start
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with extra environment variables in dir ("" for here), waits
// for it to end and returns its status and output.
ToolRun runTool(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {}, const std::string& dir = "");

// A PostgreSQL cluster made with initdb and started with pg_ctl, listening on 127.0.0.1 only,
// with trust authentication for the user "tarvix". Run as "nobody" when the tests run as root
// (the server refuses to run as root).
class PostgresServer {
public:
    // durable: flush every commit to the device as a production server does (benchmarks);
    // otherwise commits are not flushed, which tests do not need.
    explicit PostgresServer(bool durable = false);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Whether the server runs; error() says why not.
    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // The address of one database of the cluster.
    std::string url(const std::string& database = "postgres") const;
    // Makes an empty database and returns its address.
    std::string createDatabase(const std::string& name);
    // Runs SQL through psql in the database; the output unaligned, without headers.
    ToolRun psql(const std::string& database, const std::string& sql) const;
    // Stops the server at once, as a crash would (its port then refuses connections), keeping
    // its data; returns whether it stopped. start() brings it back on the same port.
    bool stop();
    bool start();

private:
    bool startOn(int port);
    std::vector<std::string> asServerUser(std::vector<std::string> argv) const;

    bool durable_ = false;
    std::string bin_;  // the folder of initdb, pg_ctl and psql
    std::string dir_;  // scratch folder: data/, the log and the socket
    std::string error_;
    int port_ = 0;
    bool stopped_ = false;
};

// A redis-server on a scratch loopback port, without persistence.
class RedisServer {
public:
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    bool ok() const { return port_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string url(int database = 0) const;
    // Sends inline commands ("FLUSHALL", "SELECT 3\r\nTTL key"), each answered in one line,
    // and returns the raw replies.
    std::string command(const std::string& line) const;
    // Ends the server at once (SIGKILL); its port then refuses connections.
    void stop();
    // Freezes the server (SIGSTOP): connections stay open and commands go unanswered until
    // resume() (SIGCONT).
    void pause();
    void resume();

private:
    bool startOn(int port);

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
};
