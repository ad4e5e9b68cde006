// Request bodies read whole on the event loop before their handler runs, so
// that a client sending one slowly holds a buffer, not a thread. Internal to
// the connection layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "http/conn/connection.h"
#include "http/conn/request_parse.h"

// The body bytes the event loops hold, all connections together, within a cap.
class BodyBudget {
public:
    explicit BodyBudget(int64_t cap) : cap_(cap) {}
    // False, taking nothing, when `n` more would pass the cap.
    bool take(int64_t n);
    void give(int64_t n) { held_ -= n; }
    int64_t held() const { return held_.load(); }

private:
    const int64_t cap_;
    std::atomic<int64_t> held_{0};
};

class PreReadBody {
public:
    PreReadBody() = default;
    PreReadBody(const PreReadBody&) = delete;
    PreReadBody& operator=(const PreReadBody&) = delete;
    ~PreReadBody();

    enum class Step {
        Done,        // the whole body, or one byte past the limit (the handler's reader says so)
        NeedMore,    // the buffer holds no more of it
        Malformed,   // bad chunk framing
        OverBudget,  // the loops hold too many bodies already
    };
    // Decodes what `buffer` holds of the body of `p` into memory, consuming it.
    Step feed(beast::flat_buffer& buffer, RequestParser& p, int64_t limit, BodyBudget& budget);

    // Whether feed() was called: the body is then read from here first.
    bool started() const { return budget_ != nullptr; }
    // Copies out the next bytes read; 0 once all were taken.
    size_t take(char* buf, size_t n);
    // Frees what was read, as for a request that will not be served.
    void clear();

private:
    std::string bytes_;
    size_t taken_ = 0;
    BodyBudget* budget_ = nullptr;  // what bytes_ is counted against
};
