// The outbound HTTP client: every request the system makes to other servers
// (stream proxy, guide downloads, object stores, media downloads) goes through
// here. Blocking calls, safe to use from many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "http/address_guard.h"
#include "http/context.h"
#include "http/event_loop.h"
#include "http/headers.h"

// What a redirect check decides for one hop.
enum class RedirectAction {
    Follow,  // request the target next
    Stop,    // hand the 3xx response itself back to the caller (not an error)
};

struct RedirectPolicy {
    // Hops followed at most; 0 hands every 3xx response back as it is.
    int maxHops = 0;
    // Past maxHops: true fails with "stopped after N redirects", false hands
    // the last 3xx response back.
    bool failWhenExceeded = true;
    // Asked before each hop with the absolute target URL and the hop number
    // (1 for the first). An error ends the request with that error.
    std::function<Result<RedirectAction>(const std::string& target, int hop)> check;

    static RedirectPolicy none() { return RedirectPolicy{}; }
    // What browsers do: follow up to ten hops, then fail.
    static RedirectPolicy standard() { return RedirectPolicy{10, true, {}}; }
};

// The status line and headers of the final response (after redirects).
struct ClientResponseHead {
    int status = 0;
    std::string reason;  // reason phrase as sent ("" for HTTP/2)
    Headers headers;
    std::string url;  // the URL that produced this response
};

struct ClientResponse : ClientResponseHead {
    std::string body;  // empty when the request streamed the body to onBody
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;

    // The body: `body` as it is, or, when `bodyReader` is set, `bodyLength`
    // bytes pulled from it (the length is sent as Content-Length; a streamed
    // body is never chunked). The reader returns 0 at the end.
    std::string body;
    std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
    int64_t bodyLength = 0;

    // Zero means no limit of that kind. The response-header limit counts from
    // the moment the request (with its body) has been sent.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds headerTimeout{0};

    RedirectPolicy redirects = RedirectPolicy::standard();

    // False: bytes arrive exactly as sent and the caller's Accept-Encoding, if
    // any, goes out untouched. True: gzip, deflate, br and zstd are asked for
    // and decoded on the fly.
    bool decompress = false;

    // Called once with the final response's head; false stops the transfer.
    std::function<bool(const ClientResponseHead&)> onHead;
    // Receives the final response's body piece by piece instead of buffering
    // it; false stops the transfer.
    std::function<bool(std::string_view chunk)> onBody;
    // Largest buffered body; more fails the request. Zero means no bound.
    int64_t maxBodyBytes = 0;
    // Bytes read from the connection at a time (0: the library's default, 16 KiB); larger reads
    // hand onBody fewer, larger pieces.
    size_t receiveBuffer = 0;

    // When set, the first URL and every redirect target must pass judgeURL, and every
    // connection of the transfer is judged by the address it is about to connect to (names are
    // resolved once, by the client; a reused pooled connection is judged by its peer address).
    // A refusal fails the request with a Forbidden error; a caller that would rather get the
    // redirect response itself judges the target in `redirects.check` and answers Stop.
    // Proxies from the environment are then not used: connections go straight to the judged
    // address.
    std::optional<AddressPolicy> addressGuard;

    // Cancelling it ends the transfer within about a second.
    Context ctx = Context::background();

    // For start(): the event loop to run the transfer on, so that its callbacks run on the
    // loop's thread (that of the connection the body is relayed to); null for the client's
    // transfer thread.
    EventLoop* loop = nullptr;
};

// A transfer started with HttpClient::start.
class ClientTransfer : public std::enable_shared_from_this<ClientTransfer> {
public:
    virtual ~ClientTransfer() = default;
    // Stops reading the response body until resume(); any thread, onBody included.
    virtual void pause() = 0;
    virtual void resume() = 0;
};

class HttpClient {
public:
    struct Options {
        // Keep connections (and DNS answers, TLS sessions) open between requests
        // and share them among all threads using this client.
        bool pool = false;
        // One in-memory cookie jar for every request of this client: cookies
        // set by servers are sent back to them until the client goes away.
        bool cookies = false;
        // With the pool: connections kept at most (0: the library's default) and the longest
        // a connection may sit idle before it is closed rather than reused (0: the default).
        long maxConnections = 0;
        std::chrono::seconds maxIdle{0};
    };

    HttpClient();
    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole response. Any status is a
    // response, not an error; errors are failures to get one, such as
    // "GET http://127.0.0.1:9/: connect: Connection refused".
    [[nodiscard]] Result<ClientResponse> send(const ClientRequest& request) const;

    // Sends the request without waiting: transfers started this way run on the request's
    // event loop (one curl multi handle per loop, made on first use and ended with the loop),
    // else on one thread of the client's (started on first use); that loop or thread calls
    // onHead, onBody and then `done` once with the outcome. Cancel through the request's
    // context.
    std::shared_ptr<ClientTransfer> start(ClientRequest request,
                                          std::function<void(Result<ClientResponse>)> done) const;

private:
    struct Shared;
    struct Runner;
    struct Async;
    struct LoopRunner;
    struct Transfer;
    void applyShared(void* easy) const;
    std::shared_ptr<LoopRunner> runnerFor(EventLoop& loop) const;
    std::shared_ptr<Shared> shared_;  // held by the loops' runners too
    mutable std::mutex asyncMu_;
    mutable std::unique_ptr<Async> async_;  // goes before shared_: its transfers use it
    // Guarded by asyncMu_.
    mutable std::unordered_map<EventLoop*, std::shared_ptr<LoopRunner>> loops_;
};
