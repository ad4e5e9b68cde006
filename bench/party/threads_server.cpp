// A watch-together room served the old way, for comparison: every WebSocket member costs two
// threads, the handler thread blocked in readMessage and a writer thread of its own that drains
// the member's queue. A state change is decoded and encoded as the rooms do it and handed to
// every member's writer under the room lock. The connection layer is the server's own, so the
// figures differ from the rooms' only in the threads.
//
//   party_threads_server <port>        (GET /ws/sync?room=…&peer=…)
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/conn/server.h"
#include "http/websocket.h"
#include "party/rooms.h"

namespace {

struct Member {
    std::shared_ptr<WebSocket> ws;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::string> queue;  // guarded by mu
    bool done = false;              // guarded by mu

    void push(std::string message) {
        {
            std::scoped_lock lock(mu);
            queue.push_back(std::move(message));
        }
        ready.notify_one();
    }

    void writeLoop() {
        std::unique_lock lock(mu);
        while (true) {
            ready.wait(lock, [this] { return done || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            std::string message = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            (void)ws->sendText(std::move(message));
            lock.lock();
        }
    }
};

struct Room {
    std::mutex mu;
    std::set<std::shared_ptr<Member>> members;  // guarded by mu
    syncState state;                            // guarded by mu

    void broadcast(const std::string& message) {
        std::scoped_lock lock(mu);
        for (const auto& m : members) {
            m->push(message);
        }
    }
};

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: party_threads_server <port>\n");
        return 2;
    }
    Room room;  // one room is all the benchmark uses
    Handler handler = [&room](const Request& r, ResponseWriter& w) {
        if (r.path != "/ws/sync") {
            writeText(w, 200, "ok");
            return;
        }
        auto ws = WebSocket::accept(r, w);
        if (!ws) {
            return;
        }
        const std::string peer = peerID(r.query("peer"));
        auto member = std::make_shared<Member>();
        member->ws = std::move(*ws);
        std::thread writer([member] { member->writeLoop(); });
        size_t count = 0;
        {
            std::scoped_lock lock(room.mu);
            room.members.insert(member);
            count = room.members.size();
        }
        room.broadcast("{\"now\":" + std::to_string(nowMillis()) +
                       ",\"peers\":" + std::to_string(count) + "}");
        while (auto text = member->ws->readMessage()) {
            syncState msg = decodeSyncState(*text);
            if (msg.Video.empty()) {
                continue;
            }
            std::string encoded;
            {
                std::scoped_lock lock(room.mu);
                msg.At = msg.Now = nowMillis();
                msg.Lead = peer;
                msg.Peers = static_cast<int64_t>(room.members.size());
                room.state = msg;
                encoded = encodeSyncState(msg);
            }
            room.broadcast(encoded);
        }
        {
            std::scoped_lock lock(room.mu);
            room.members.erase(member);
        }
        {
            std::scoped_lock lock(member->mu);
            member->done = true;
        }
        member->ready.notify_one();
        writer.join();
    };
    ServerOptions options;
    options.stopOnSignals = true;
    auto server = Server::listen("127.0.0.1", argv[1], handler, options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 1;
    }
    (void)(*server)->serve();
    std::_Exit(0);
}
