// Load for the watch-together rooms, on one event loop (the only file of the benchmarks that
// includes Boost.Beast).
//
//   party_load ws   PORT TARGET MEMBERS SECONDS INTERVAL_MS PIDS
//   party_load poll PORT TARGET POLLERS SECONDS PIDS
//
// ws: MEMBERS WebSocket members join TARGET (a room path; "&peer=mN" is appended) on
// 127.0.0.1:PORT; once the joins have settled, member 0 sends one state change every
// INTERVAL_MS for SECONDS. Every state message a member receives is timed against its send
// (one clock, one process), per message and per change (until the last member has it).
// poll: POLLERS keep-alive HTTP clients GET TARGET ("&peer=pN" appended) once a second each,
// spread evenly over the second, for SECONDS after a first round.
// PIDS (comma-separated) are the server's processes: their CPU time over the measured window,
// resident memory and threads at its end are reported.
// Output: "key value" lines.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Empty pieces are dropped, so "12,,34" gives two pids and an empty list gives none.
std::vector<int> parsePids(const std::string& list) {
    std::vector<int> pids;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            pids.push_back(std::atoi(item.c_str()));
        }
    }
    return pids;
}

// utime + stime in seconds, summed over the processes (all their threads).
double cpuSeconds(const std::vector<int>& pids) {
    double ticks = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) {
            // A pid whose stat line cannot be read adds nothing to the sum.
            continue;
        }
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // last one is the reliable mark. Two characters further on, the state field begins.
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        // Fields after the name start at 3 (state); utime is 14, stime 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::atof(field.c_str());
            }
        }
    }
    // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sum of a "Key: value" line of /proc/PID/status over the processes.
long statusField(const std::vector<int>& pids, const std::string& key) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with(key + ":")) {
                // atol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234
                // kB" adds 1234.
                total += std::atol(line.c_str() + key.size() + 1);
            }
        }
    }
    return total;
}

// Picks the nearest rank from a sorted copy, leaving the caller's vector in its order. For 10
// values and p = 0.5 the index is 4.5 + 0.5 = 5, the sixth smallest; p = 1.0 gives the maximum. An
// empty input yields 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Lifts the soft limit on open files to the hard one, since each simulated client holds a socket
// in this one process.
void raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// --- WebSocket members -------------------------------------------------------------------------

struct Room;

// One client connection. The pending handlers hold a shared_ptr to it, so it outlives its own
// operations, while room is a plain reference and must outlive the member.
struct Member : std::enable_shared_from_this<Member> {
    Member(asio::io_context& io, Room& r, int i) : ws(io), room(r), index(i) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    Room& room;
    int index;
    // True from a finished handshake until a read fails; the sender is checked against it before
    // each write.
    bool open = false;

    void start(const std::string& target);
    void read();
};

// State shared by the members. Their handlers run on the one thread that drives io, so the
// counters and vectors need no lock.
struct Room {
    asio::io_context& io;
    tcp::endpoint server;
    std::string target;
    int members = 0;
    std::vector<std::shared_ptr<Member>> all;
    int joined = 0;
    int failed = 0;
    int closed = 0;        // members the server closed after joining
    // It is also the number of members started so far, from which joinMore works out the
    // handshakes in flight.
    int next = 0;          // next member to start joining
    int concurrency = 32;  // handshakes at a time
    Clock::time_point lastMessage = Clock::now();

    // Measured window.
    bool measuring = false;
    std::vector<Clock::time_point> sentAt;  // by change number
    std::vector<int> receivedBy;            // members that got each change
    std::vector<Clock::duration> lastAt;    // latest delivery of each change
    std::vector<double> latencies;          // every delivery, ms
    long otherMessages = 0;                 // peer notices and pongs in the window
    long unknown = 0;                       // state messages of no change sent

    explicit Room(asio::io_context& i) : io(i) {}

    // Tops up the handshakes in flight, which are those started minus those joined or failed. With
    // next = 40, joined = 6 and failed = 2 there are 32 under way, so the default limit stops the
    // loop. Both outcomes of a handshake call this again.
    void joinMore() {
        // A few handshakes at a time: the server's listen backlog stays small.
        while (next < members && next - joined - failed < concurrency) {
            auto m = std::make_shared<Member>(io, *this, next);
            all.push_back(m);
            m->start(target + "&peer=m" + std::to_string(next));
            ++next;
        }
    }

    void onMessage(std::string_view text) {
        const auto now = Clock::now();
        // Set before the measuring check, because runWS uses it during the joins to see when the
        // room has gone quiet.
        lastMessage = now;
        if (!measuring) {
            return;
        }
        // A plain text search stands in for a JSON parser. It matches only when the server writes
        // these keys with no space after the colon.
        auto v = text.find("\"video\":\"bench\"");
        auto t = text.find("\"t\":");
        if (v == std::string_view::npos || t == std::string_view::npos) {
            ++otherMessages;
            return;
        }
        // The sender puts the change number in "t", so the playback position doubles as a sequence
        // number. Skipping the four characters of the key, "t":17, reads as 17.
        long seq = std::strtol(text.data() + t + 4, nullptr, 10);
        // The number indexes the per-change vectors below, so it has to lie within them.
        if (seq < 0 || seq >= static_cast<long>(sentAt.size())) {
            ++unknown;
            return;
        }
        auto d = now - sentAt[seq];
        latencies.push_back(ms(d));
        ++receivedBy[seq];
        // Keeps the slowest delivery: arrivals after 3, 9 and 5 ms leave 9 ms, the time until the
        // last of these members had the change.
        lastAt[seq] = std::max(lastAt[seq], d);
    }
};

// Connects, upgrades to WebSocket and starts the read loop, each step begun by the handler of the
// one before. The target is captured by value because joinMore passes a temporary that is gone
// when the connect completes.
void Member::start(const std::string& target) {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).expires_after(30s);
    beast::get_lowest_layer(ws).async_connect(room.server, [self, target](beast::error_code ec) {
        if (ec) {
            ++self->room.failed;
            // A failure frees a slot as well; without this call, failed connects would leave fewer
            // handshakes running.
            self->room.joinMore();
            return;
        }
        // The WebSocket stream has its own timeouts, set on the next line, and the 30 s connect
        // limit on the TCP layer would otherwise still cut the connection.
        beast::get_lowest_layer(self->ws).expires_never();
        self->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        self->ws.async_handshake("127.0.0.1", target, [self](beast::error_code ec2) {
            if (ec2) {
                ++self->room.failed;
            } else {
                ++self->room.joined;
                self->open = true;
                self->read();
            }
            self->room.joinMore();
        });
    });
}

// Keeps one read pending: the handler deals with a message and then calls read again, until an
// error ends the chain.
void Member::read() {
    auto self = shared_from_this();
    ws.async_read(buffer, [self](beast::error_code ec, size_t) {
        if (ec) {
            self->open = false;
            // The member stays counted in joined, so live members are joined minus closed.
            ++self->room.closed;
            return;
        }
        auto data = self->buffer.cdata();
        self->room.onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
        // Must follow onMessage, whose view points into this buffer. Without it the next message
        // would be appended behind the old one.
        self->buffer.consume(self->buffer.size());
        self->read();
    });
}

// Joins the members, waits for quiet, sends the changes on a fixed schedule, waits for stragglers
// and prints the figures. The event loop runs in short slices so that the conditions between the
// phases are checked often.
int runWS(int port, const std::string& target, int members, int seconds, int intervalMs,
          const std::vector<int>& pids) {
    asio::io_context io;
    Room room(io);
    room.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    room.target = target;
    room.members = members;
    if (const char* c = std::getenv("PARTY_JOIN_CONCURRENCY")) {
        // At least one, since with zero joinMore would start nobody and the wait below would last
        // its full 120 s.
        room.concurrency = std::max(1, std::atoi(c));
    }
    const auto joinStart = Clock::now();
    room.joinMore();
    // Joins, then quiet: every join sends a peers notice to everybody already in.
    while (room.joined + room.failed < members && Clock::now() - joinStart < 120s) {
        io.run_for(50ms);
    }
    const auto joinTime = Clock::now() - joinStart;
    // One second without a message from the server counts as quiet, which keeps join notices out
    // of the measured window.
    while (Clock::now() - room.lastMessage < 1s) {
        io.run_for(50ms);
    }
    // Member 0 does the sending, so without it there is nothing to measure. The joined test comes
    // first, so all[0] is read only when somebody has joined.
    if (room.joined == 0 || !room.all[0]->open) {
        std::printf("joined %d\nfailed %d\nclosed_while_joining %d\nerror no sender\n", room.joined,
                    room.failed, room.closed);
        return 1;
    }

    // For example, 10 seconds at 250 ms make 40 changes.
    const int changes = seconds * 1000 / intervalMs;
    // A default time_point marks a change that was not sent; the summary loop relies on this.
    room.sentAt.assign(changes, Clock::time_point{});
    room.receivedBy.assign(changes, 0);
    room.lastAt.assign(changes, Clock::duration::zero());
    // Room for one delivery per member and change, so the vector need not grow while times are
    // being taken.
    room.latencies.reserve(static_cast<size_t>(changes) * members);
    // Switched on only once the vectors have their size, because onMessage indexes them from then
    // on.
    room.measuring = true;
    const int closedBefore = room.closed;

    auto sender = room.all[0];
    asio::steady_timer timer(io);
    const auto start = Clock::now();
    const double cpu0 = cpuSeconds(pids);
    int sent = 0;
    bool writing = false;
    int skipped = 0;
    // The write refers to the text without copying it, so each body stays in its own slot until
    // the write is done. The vector has its full size from the start and does not move the
    // strings.
    std::vector<std::string> bodies(changes);
    // A std::function rather than a plain lambda, so that the timer handler can call it again by
    // name.
    std::function<void()> tick = [&] {
        if (sent >= changes) {
            return;
        }
        // A WebSocket stream takes one write at a time. A change that falls due during a write is
        // dropped, and its sentAt entry keeps the default value.
        if (writing || !sender->open) {
            ++skipped;  // the previous change is still being written
        } else {
            bodies[sent] = "{\"video\":\"bench\",\"t\":" + std::to_string(sent) +
                           ",\"playing\":" + (sent % 2 ? "true" : "false") + ",\"peer\":\"m0\"}";
            // Stamped before the write begins, so the latency includes the sender's own write.
            room.sentAt[sent] = Clock::now();
            writing = true;
            sender->ws.text(true);
            sender->ws.async_write(asio::buffer(bodies[sent]),
                                   [&writing](beast::error_code, size_t) { writing = false; });
        }
        // Skipped changes use up their number too, which keeps change numbers tied to their place
        // in the schedule.
        ++sent;
        // Deadlines are counted from the start rather than from the last tick, so delays do not
        // add up: at 100 ms, change 3 is due 300 ms after the start however late change 2 was.
        timer.expires_at(start + std::chrono::milliseconds(intervalMs) * sent);
        timer.async_wait([&](beast::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    };
    tick();
    while (sent < changes) {
        io.run_for(50ms);
    }
    // Stragglers: until every member has the last change, at most 5 s.
    const auto end = Clock::now();
    // Closed members are subtracted because they can no longer receive the last change.
    while (Clock::now() - end < 5s && room.receivedBy[changes - 1] < room.joined - room.closed) {
        io.run_for(20ms);
    }
    io.run_for(200ms);
    // Read after the stragglers, so the CPU time covers the deliveries too; window ends at nearly
    // the same moment.
    const double cpu1 = cpuSeconds(pids);
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss = statusField(pids, "VmRSS");
    const long threads = statusField(pids, "Threads");

    std::vector<double> whole;  // per change: until the last member had it
    long delivered = 0;
    int complete = 0;
    for (int i = 0; i < changes; ++i) {
        if (room.sentAt[i] == Clock::time_point{}) {
            continue;
        }
        delivered += room.receivedBy[i];
        // Compared with everyone who joined, so a change that misses a member closed earlier does
        // not count as complete and stays out of the all_ percentiles.
        if (room.receivedBy[i] >= room.joined) {
            ++complete;
            whole.push_back(ms(room.lastAt[i]));
        }
    }
    const double cpu = cpu1 - cpu0;
    std::printf("joined %d\nfailed %d\njoin_seconds %.2f\n", room.joined, room.failed,
                std::chrono::duration<double>(joinTime).count());
    // With 100 changes, 2 skipped and 500 members, 98 * 500 = 49,000 deliveries are expected.
    std::printf("changes %d\nskipped %d\ndelivered %ld\nexpected %ld\n", changes - skipped, skipped,
                delivered, static_cast<long>(changes - skipped) * room.joined);
    std::printf("complete_changes %d\nclosed_in_window %d\nother_messages %ld\nunknown %ld\n",
                complete, room.closed - closedBefore, room.otherMessages, room.unknown);
    std::printf("p50_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n", percentile(room.latencies, 0.5),
                percentile(room.latencies, 0.99), percentile(room.latencies, 1.0));
    std::printf("all_p50_ms %.2f\nall_p99_ms %.2f\n", percentile(whole, 0.5),
                percentile(whole, 0.99));
    // The cost per message is in microseconds: 0.98 s of CPU time over 49,000 deliveries is 20.
    // With no deliveries it prints 0 instead of dividing.
    std::printf("cpu_s %.2f\nwindow_s %.2f\ncpu_us_per_msg %.2f\nrss_kb %ld\nthreads %ld\n", cpu,
                window, delivered > 0 ? cpu * 1e6 / static_cast<double>(delivered) : 0.0, rss,
                threads);
    return 0;
}

// --- HTTP pollers ------------------------------------------------------------------------------

struct Polls {
    tcp::endpoint server;
    std::string target;
    Clock::time_point start;  // first round begins
    Clock::time_point windowStart, windowEnd;
    long answers = 0;  // in the window
    long errors = 0;   // in the window: failed exchanges and non-200 answers
    long late = 0;     // rounds skipped because the previous answer had not come
    std::vector<double> latencies;
    int connected = 0;
    int count = 1;  // pollers
};

// One simulated client with one connection and at most one request under way. Its timer keeps
// ticking apart from the exchange, so a slow answer does not shift later rounds. Handlers hold a
// shared_ptr to it.
struct Poller : std::enable_shared_from_this<Poller> {
    Poller(asio::io_context& io, Polls& p, int i) : stream(io), timer(io), polls(p), index(i) {}
    beast::tcp_stream stream;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    // Request and response are members because the asynchronous write and read use them after
    // exchange has returned.
    http::request<http::empty_body> req;
    http::response<http::string_body> res;
    Polls& polls;
    int index;
    long round = 0;
    bool connected = false;
    bool busy = false;

    // The moment this poller's current round falls due. With 200 pollers, index 50 in round 3 is
    // due 3.25 s after the start: 3 whole seconds plus 50/200 of one.
    Clock::time_point due() const {
        // Spread evenly over each second.
        return polls.start + std::chrono::microseconds(1'000'000L * round) +
               std::chrono::microseconds(1'000'000L * index / polls.count);
    }

    void schedule() {
        auto self = shared_from_this();
        timer.expires_at(due());
        timer.async_wait([self](beast::error_code ec) {
            if (!ec) {
                self->fire();
            }
        });
    }

    void fire() {
        // Advanced before schedule is called, so that due gives the next second, whether or not
        // this round sends a request.
        ++round;
        if (busy) {
            if (Clock::now() >= polls.windowStart && Clock::now() < polls.windowEnd) {
                ++polls.late;
            }
        } else {
            busy = true;
            if (connected) {
                exchange();
            } else {
                connect();
            }
        }
        // Once the window has ended no new timer is set, which ends this poller's rounds.
        if (Clock::now() < polls.windowEnd) {
            schedule();
        }
    }

    // Ends a failed connect or exchange. The time it began decides whether it counts, so one begun
    // before the window is left out even if it fails inside it. Clearing both flags lets the next
    // round connect afresh.
    void fail(Clock::time_point began) {
        if (began >= polls.windowStart && began < polls.windowEnd) {
            ++polls.errors;
        }
        beast::error_code ignored;
        stream.socket().close(ignored);
        connected = false;
        busy = false;
    }

    void connect() {
        auto self = shared_from_this();
        auto began = Clock::now();
        stream.expires_after(10s);
        stream.async_connect(polls.server, [self, began](beast::error_code ec) {
            if (ec) {
                self->fail(began);
                return;
            }
            self->connected = true;
            ++self->polls.connected;
            self->exchange();
        });
    }

    void exchange() {
        auto self = shared_from_this();
        // Taken anew here, so the latency of a first request leaves out the time to connect.
        auto began = Clock::now();
        req = {};
        req.method(http::verb::get);
        req.target(polls.target + "&peer=p" + std::to_string(index));
        req.version(11);
        req.set(http::field::host, "127.0.0.1");
        res = {};
        // One limit of 10 s covers the write and the read together, as it is not renewed between
        // them.
        stream.expires_after(10s);
        http::async_write(stream, req, [self, began](beast::error_code ec, size_t) {
            if (ec) {
                self->fail(began);
                return;
            }
            http::async_read(
                self->stream, self->buffer, self->res,
                [self, began](beast::error_code ec2, size_t) {
                    if (ec2) {
                        self->fail(began);
                        return;
                    }
                    auto now = Clock::now();
                    // Requests are counted by when they began, so an answer that comes after the
                    // window still belongs to it.
                    if (began >= self->polls.windowStart && began < self->polls.windowEnd) {
                        if (self->res.result_int() == 200) {
                            ++self->polls.answers;
                            self->polls.latencies.push_back(ms(now - began));
                        } else {
                            ++self->polls.errors;
                        }
                    }
                    // When the server ends keep-alive the socket is dropped here, and the next
                    // round opens a new one.
                    if (!self->res.keep_alive()) {
                        beast::error_code ignored;
                        self->stream.socket().close(ignored);
                        self->connected = false;
                    }
                    // Cleared at the very end of the exchange; until then fire skips the rounds
                    // that fall due.
                    self->busy = false;
                });
        });
    }
};

int runPoll(int port, const std::string& target, int pollers, int seconds,
            const std::vector<int>& pids) {
    asio::io_context io;
    Polls polls;
    polls.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    polls.target = target;
    polls.count = pollers;
    // A start slightly in the future leaves time to create the pollers before the first of them is
    // due.
    polls.start = Clock::now() + 100ms;
    // Two rounds to connect and settle, then the window.
    polls.windowStart = polls.start + 2s;
    polls.windowEnd = polls.windowStart + std::chrono::seconds(seconds);
    polls.latencies.reserve(static_cast<size_t>(pollers) * seconds);
    std::vector<std::shared_ptr<Poller>> all;
    for (int i = 0; i < pollers; ++i) {
        all.push_back(std::make_shared<Poller>(io, polls, i));
        all.back()->schedule();
    }
    // The loop stops exactly at the window's edges so that the CPU time can be read there.
    io.run_until(polls.windowStart);
    const double cpu0 = cpuSeconds(pids);
    io.run_until(polls.windowEnd);
    // Read before the extra time for late answers, so the figure matches the length by which the
    // output divides.
    const double cpu1 = cpuSeconds(pids);
    const long rss = statusField(pids, "VmRSS");
    const long threads = statusField(pids, "Threads");
    // Answers to requests begun in the window.
    io.run_for(2s);
    long open = 0;
    for (const auto& p : all) {
        open += p->connected ? 1 : 0;
    }
    const double cpu = cpu1 - cpu0;
    std::printf("pollers %d\nopen_connections %ld\nanswers %ld\nerrors %ld\nlate %ld\n", pollers,
                open, polls.answers, polls.errors, polls.late);
    std::printf("req_per_s %.0f\n", static_cast<double>(polls.answers) / seconds);
    std::printf("p50_ms %.2f\np99_ms %.2f\n", percentile(polls.latencies, 0.5),
                percentile(polls.latencies, 0.99));
    // cpu_pct is relative to one core, so 30 s of CPU time in a 20 s window prints 150.
    std::printf("cpu_s %.2f\ncpu_pct %.1f\ncpu_us_per_req %.1f\nrss_kb %ld\nthreads %ld\n", cpu,
                100.0 * cpu / seconds,
                polls.answers > 0 ? cpu * 1e6 / static_cast<double>(polls.answers) : 0.0, rss,
                threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    raiseFileLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The mode word counts too, so ws takes seven arguments and poll six; other counts fall
    // through to the usage text.
    if (args.size() == 7 && args[0] == "ws") {
        return runWS(std::atoi(args[1].c_str()), args[2], std::atoi(args[3].c_str()),
                     std::atoi(args[4].c_str()), std::atoi(args[5].c_str()), parsePids(args[6]));
    }
    if (args.size() == 6 && args[0] == "poll") {
        return runPoll(std::atoi(args[1].c_str()), args[2], std::atoi(args[3].c_str()),
                       std::atoi(args[4].c_str()), parsePids(args[5]));
    }
    std::fprintf(stderr,
                 "usage: party_load ws PORT TARGET MEMBERS SECONDS INTERVAL_MS PIDS\n"
                 "       party_load poll PORT TARGET POLLERS SECONDS PIDS\n");
    return 2;
}
