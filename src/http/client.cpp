#include "http/client.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "http/url_parts.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = CurlUrl;

void globalInit() {
    // curl_global_init is not thread-safe on its own; a function-local static is.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// Whole seconds are written as such: 30000 gives "30s", 1500 gives "1500ms".
std::string durationText(milliseconds d) {
    if (d.count() % 1000 == 0) {
        return fmt::format("{}s", d.count() / 1000);
    }
    return fmt::format("{}ms", d.count());
}

// The URL as it may appear in an error: queries often carry tokens or signatures.
std::string urlForErrors(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

struct Target {
    std::string url;
    std::string host;
};

// Resolves `ref` against `base` (an absolute reference replaces it).
Result<Target> resolveUrl(const std::string& base, const std::string& ref) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
        return fail(ErrorCode::Invalid, "bad redirect location \"" + ref + "\"");
    }
    std::string scheme = toLower(curlUrlPart(u.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
        return fail(ErrorCode::Invalid, "redirect to unsupported scheme \"" + scheme + "\"");
    }
    return Target{curlUrlPart(u.get(), CURLUPART_URL),
                  toLower(curlUrlPart(u.get(), CURLUPART_HOST))};
}

std::string hostOf(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "";
    }
    return toLower(curlUrlPart(u.get(), CURLUPART_HOST));
}

// Other 3xx codes, such as 300 and 304, are handed to the caller as ordinary responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request/response exchange (one hop of a request that may be redirected).
struct Hop {
    const ClientRequest& req;
    const std::string& method;
    const std::string& url;
    std::string_view bodyText;  // used when the request has no bodyReader
    bool hasBody = false;
    int64_t bodyLength = 0;
    int hopsDone = 0;

    int64_t sent = 0;
    bool connected = false;  // the request is about to go out on an open connection
    // Set by the first onProgress call that finds the request sent; the header deadline counts
    // from here.
    std::optional<Clock::time_point> sentAt;

    ClientResponseHead head;
    std::optional<Headers::Entry> pending;  // the last header line, which folded lines extend
    bool headDone = false;
    std::optional<Target> follow;  // set when this response is a redirect being followed
    std::string body;

    // curl reports only that a callback aborted the transfer; this records the reason. Failed goes
    // together with error, which transferError dereferences.
    enum class Stop { None, Cancelled, HeaderTimeout, Failed } stop = Stop::None;
    std::optional<Error> error;
    std::optional<Error> refused;  // an address the guard kept a connection from

    Hop(const ClientRequest& r, const std::string& m, const std::string& u)
        : req(r), method(m), url(u) {}

    // A header is held back until the next line shows that nothing folds onto it. The blank line
    // must flush too, or the last header, possibly Location, would be missing when headersComplete
    // reads it.
    void flushHeader() {
        if (pending) {
            head.headers.add(pending->first, pending->second);
            pending.reset();
        }
    }

    void failWith(Error e) {
        stop = Stop::Failed;
        error = std::move(e);
    }

    // Whether the hop ends now, `uploaded` bytes of the body sent: cancelled, or the response
    // head overdue (the deadline counts from the first look after the request went out).
    bool shouldStop(curl_off_t uploaded) {
        if (req.ctx.cancelled()) {
            stop = Stop::Cancelled;
            return true;
        }
        if (req.headerTimeout.count() > 0 && !headDone && connected &&
            (!hasBody || uploaded >= bodyLength)) {
            auto now = Clock::now();
            if (!sentAt) {
                sentAt = now;
            } else if (now - *sentAt >= req.headerTimeout) {
                stop = Stop::HeaderTimeout;
                return true;
            }
        }
        return false;
    }

    // Decides, once the final headers are in, whether this response is the
    // answer or a redirect to follow; false aborts the transfer.
    bool headersComplete() {
        headDone = true;
        const RedirectPolicy& policy = req.redirects;
        std::string location = head.headers.get("Location");
        if (isRedirect(head.status) && !location.empty() && policy.maxHops > 0) {
            // With maxHops 3, redirects seen with hopsDone 0, 1 and 2 may be followed. The fourth
            // one fails, or without failWhenExceeded is passed on as the answer.
            if (hopsDone >= policy.maxHops) {
                if (policy.failWhenExceeded) {
                    failWith({ErrorCode::Unavailable,
                              fmt::format("stopped after {} redirects", policy.maxHops)});
                    return false;
                }
            } else {
                auto target = resolveUrl(url, location);
                if (!target) {
                    failWith(target.error());
                    return false;
                }
                RedirectAction action = RedirectAction::Follow;
                if (policy.check) {
                    // check sees the resolved URL and the number of the hop about to start,
                    // counted from 1. An error ends the request; an action other than Follow makes
                    // the redirect response itself the answer.
                    auto decided = policy.check(target->url, hopsDone + 1);
                    if (!decided) {
                        failWith(decided.error());
                        return false;
                    }
                    action = *decided;
                }
                if (action == RedirectAction::Follow) {
                    // Returning here skips onHead, so the receiver is not shown the head of a
                    // redirect being followed.
                    follow = std::move(*target);
                    return true;
                }
            }
        }
        head.url = url;
        if (req.onHead && !req.onHead(head)) {
            failWith({ErrorCode::Unavailable, "stopped by the receiver of the response head"});
            return false;
        }
        return true;
    }
};

// curl calls this once for each header line, the status line and the closing blank line included.
// The data is not NUL-terminated, and returning anything other than len aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
    auto* hop = static_cast<Hop*>(p);
    size_t len = size * n;
    if (hop->headDone) {
        return len;  // trailers
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (startsWith(line, "HTTP/")) {
        // A new status line: interim (1xx) responses come before the real one.
        hop->head = ClientResponseHead{};
        hop->pending.reset();
        // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". Without a second space
        // sp2 is npos, so substr takes all that remains as the status.
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t sp2 = rest.find(' ');
            long long status = 0;
            parseInt64(rest.substr(0, sp2), status);
            hop->head.status = static_cast<int>(status);
            if (sp2 != std::string_view::npos) {
                hop->head.reason = std::string(trimSpace(rest.substr(sp2 + 1)));
            }
        }
        return len;
    }
    if (line.empty()) {
        hop->flushHeader();
        if (hop->head.status < 200) {
            return len;
        }
        return hop->headersComplete() ? len : 0;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: the line continues the previous value.
        if (hop->pending) {
            hop->pending->second += " ";
            hop->pending->second += trimSpace(line);
        }
        return len;
    }
    // This line starts a new header, so the held one is complete. If it has no colon nothing new
    // is held, and folded lines after it are dropped as well.
    hop->flushHeader();
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        hop->pending =
            Headers::Entry(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
    return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* p) {
    auto* hop = static_cast<Hop*>(p);
    size_t len = size * n;
    if (hop->follow) {
        return len;  // the body of a redirect being followed is of no interest
    }
    std::string_view chunk(data, len);
    if (hop->req.onBody) {
        // With onBody the chunks go straight to the receiver: body stays empty and maxBodyBytes is
        // not applied.
        if (!hop->req.onBody(chunk)) {
            hop->failWith({ErrorCode::Unavailable, "stopped by the receiver of the body"});
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
    // Checked before appending, so body cannot grow past the limit: with a limit of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 fails. A limit of 0 means none. When curl decompresses,
    // the decoded bytes are counted.
    if (hop->req.maxBodyBytes > 0 &&
        static_cast<int64_t>(hop->body.size() + len) > hop->req.maxBodyBytes) {
        hop->failWith({ErrorCode::Invalid,
                       fmt::format("response body larger than {} bytes", hop->req.maxBodyBytes)});
        return CURL_WRITEFUNC_ERROR;
    }
    hop->body.append(chunk);
    return len;
}

size_t onReadBody(char* buf, size_t size, size_t n, void* p) {
    auto* hop = static_cast<Hop*>(p);
    // Asks for no more than the announced length: with 100000 bytes to send, 65536 sent and a
    // buffer of 65536, want is 34464. At the end it is 0, which tells curl the body is complete.
    size_t want = std::min<int64_t>(size * n, hop->bodyLength - hop->sent);
    if (want == 0) {
        return 0;
    }
    if (!hop->req.bodyReader) {
        std::memcpy(buf, hop->bodyText.data() + hop->sent, want);
        hop->sent += static_cast<int64_t>(want);
        return want;
    }
    auto got = hop->req.bodyReader(buf, want);
    if (!got) {
        hop->failWith(got.error().wrap("read request body"));
        return CURL_READFUNC_ABORT;
    }
    // Bytes are still owed here, so a reader returning 0 has ended early and the announced length
    // cannot be met. A count above want would overstate what the buffer holds.
    if (*got == 0 || *got > want) {
        hop->failWith({ErrorCode::Invalid, fmt::format("request body ended after {} of {} bytes",
                                                       hop->sent, hop->bodyLength)});
        return CURL_READFUNC_ABORT;
    }
    hop->sent += static_cast<int64_t>(*got);
    return *got;
}

// curl rewinds the body when it must send the request again on a fresh
// connection (a pooled one that turned out closed). Only in-memory bodies can.
int onSeekBody(void* p, curl_off_t offset, int origin) {
    auto* hop = static_cast<Hop*>(p);
    if (hop->req.bodyReader || origin != SEEK_SET || offset < 0 || offset > hop->bodyLength) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    hop->sent = offset;
    return CURL_SEEKFUNC_OK;
}

// Judges the peer of the connection the request goes out on, new or reused from the pool.
int onConnected(void* p, char* peer, char*, int, int) {
    auto* hop = static_cast<Hop*>(p);
    // onOpenSocket sees only new sockets. A pooled connection may have been opened by a request
    // with another policy or none, so the peer is judged here before the request goes out.
    if (hop->req.addressGuard && !hop->req.addressGuard->allowAll) {
        auto a = IpAddress::parse(peer != nullptr ? peer : "");
        Status judged = a ? judgeAddress(*a, *hop->req.addressGuard)
                          : Status(fail(ErrorCode::Forbidden, "address not allowed: unknown peer"));
        if (!judged) {
            hop->failWith(judged.error());
            return CURL_PREREQFUNC_ABORT;
        }
    }
    // Lets the header deadline in onProgress start, and tells transferError that a later timeout
    // was not a connect timeout.
    hop->connected = true;
    return CURL_PREREQFUNC_OK;
}

// Opens the socket for each address curl is about to connect to (after its one look-up),
// only when the guard allows that address.
curl_socket_t onOpenSocket(void* p, curlsocktype, curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(p);
    const AddressPolicy& policy = *hop->req.addressGuard;
    auto a = IpAddress::fromSockaddr(&address->addr);
    Status judged;
    if (a) {
        judged = judgeAddress(*a, policy);
    } else if (!policy.allowAll) {
        judged = fail(ErrorCode::Forbidden, "address not allowed: not an IP address");
    }
    if (!judged) {
        // Kept apart from failWith because a name can have several addresses: curl goes on to the
        // next one, and if that connects, the refusal has no effect.
        hop->refused = judged.error();
        return CURL_SOCKET_BAD;
    }
    // curl owns the socket from here on and closes it. A failed socket() returns -1, which is
    // CURL_SOCKET_BAD.
    return ::socket(address->family, address->socktype, address->protocol);
}

// Called by curl about once a second while idle and more often while data
// flows: the place to notice cancellation and the response-header deadline.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    return static_cast<Hop*>(p)->shouldStop(ulnow) ? 1 : 0;
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    bool cookies = false;
    long maxConnections = 0;
    std::chrono::seconds maxIdle{0};
    // One mutex for each kind of data, indexed by curl's own constant. Members are destroyed after
    // the destructor body, so the locks still exist while curl_share_cleanup uses them.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<Shared*>(p)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* p) {
        static_cast<Shared*>(p)->locks[data].unlock();
    }

    Shared(Options options)
        : cookies(options.cookies),
          maxConnections(options.maxConnections),
          maxIdle(options.maxIdle) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        if (options.pool) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        if (options.cookies) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    ~Shared() { curl_share_cleanup(share); }

    // Puts the easy handle in the pool and the cookie jar.
    void apply(CURL* c) const {
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        if (cookies) {
            curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
        }
        if (maxConnections > 0) {
            curl_easy_setopt(c, CURLOPT_MAXCONNECTS, maxConnections);
        }
        if (maxIdle.count() > 0) {
            curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(maxIdle.count()));
        }
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

namespace {

Error transferError(Hop& hop, CURLcode code, const char* errbuf, CURL* easy,
                    const ClientRequest& req, std::optional<milliseconds> overall) {
    // A refusal counts only when no address could be connected to. If curl got through on another
    // one, a later failure is reported for what it was.
    if (hop.stop == Hop::Stop::None && hop.refused && code == CURLE_COULDNT_CONNECT) {
        return *hop.refused;
    }
    switch (hop.stop) {
        case Hop::Stop::Cancelled:
            return {ErrorCode::Unavailable, "request cancelled"};
        case Hop::Stop::HeaderTimeout:
            return {ErrorCode::Unavailable, "timeout awaiting response headers"};
        case Hop::Stop::Failed:
            return *hop.error;
        case Hop::Stop::None:
            break;
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            if (osErrno != 0) {
                return {ErrorCode::Unavailable,
                        "connect: " +
                            std::error_code(static_cast<int>(osErrno), std::generic_category())
                                .message()};
            }
            return {ErrorCode::Unavailable, "connect: " + detail};
        }
        case CURLE_COULDNT_RESOLVE_HOST:
            return {ErrorCode::Unavailable, "lookup: " + detail};
        case CURLE_OPERATION_TIMEDOUT:
            // curl uses the same code for both limits. Before a connection the shorter one must
            // have run out: with a connectTimeout of 10s and 4s of the total left, it was the
            // total. overall is what this hop had left, while the message names the caller's full
            // timeout.
            if (!hop.connected && req.connectTimeout.count() > 0 &&
                (!overall || req.connectTimeout < *overall)) {
                return {ErrorCode::Unavailable,
                        "connect: timed out after " + durationText(req.connectTimeout)};
            }
            return {ErrorCode::Unavailable,
                    "timeout: no complete response within " + durationText(req.timeout)};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return {ErrorCode::Unavailable, "tls: " + detail};
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return {ErrorCode::Invalid, detail};
        default:
            return {ErrorCode::Unavailable, detail};
    }
}

}  // namespace

namespace {

// A request across its hops: where it goes next and with what.
struct Exchange {
    explicit Exchange(const ClientRequest& r)
        : req(r),
          start(Clock::now()),
          method(r.method.empty() ? "GET" : r.method),
          url(r.url),
          headers(r.headers) {
        headers.del("Content-Length");
        headers.del("Transfer-Encoding");
    }
    const ClientRequest& req;
    const Clock::time_point start;
    std::string method;
    std::string url;
    Headers headers;
    bool dropBody = false;
    int hopsDone = 0;

    std::string prefix() const { return method + " " + urlForErrors(url); }
};

// One hop's easy handle and everything it points at.
struct HopRun {
    HopRun(const ClientRequest& r, const std::string& m, const std::string& u) : hop(r, m, u) {}
    Hop hop;
    EasyPtr easy;
    SlistPtr list;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::optional<milliseconds> left;
};

// Checks the next hop may go (not cancelled, time left, the guard's word on the address) and
// sets up its easy handle; `applyShared` adds the client's pool and cookie jar.
Result<std::unique_ptr<HopRun>> prepareHop(Exchange& x,
                                           const std::function<void(CURL*)>& applyShared) {
    const ClientRequest& req = x.req;
    if (req.ctx.cancelled()) {
        return fail(Error{ErrorCode::Unavailable, "request cancelled"}.wrap(x.prefix()));
    }
    std::optional<milliseconds> left;
    if (req.timeout.count() > 0) {
        left = std::chrono::duration_cast<milliseconds>(req.timeout - (Clock::now() - x.start));
        if (left->count() <= 0) {
            return fail(Error{ErrorCode::Unavailable,
                              "timeout: no complete response within " + durationText(req.timeout)}
                            .wrap(x.prefix()));
        }
    }
    if (req.addressGuard) {
        // The first address and every redirect target.
        auto judged = judgeURL(x.url, *req.addressGuard);
        if (!judged) {
            return fail(judged.error().wrap(x.prefix()));
        }
    }

    auto run = std::make_unique<HopRun>(req, x.method, x.url);
    run->left = left;
    Hop& hop = run->hop;
    hop.hopsDone = x.hopsDone;
    if (!x.dropBody) {
        hop.bodyText = req.body;
        hop.bodyLength = req.bodyReader ? req.bodyLength : static_cast<int64_t>(req.body.size());
    }
    const std::string& method = x.method;
    hop.hasBody = !x.dropBody &&
                  (hop.bodyLength > 0 || method == "POST" || method == "PUT" || method == "PATCH");

    run->easy.reset(curl_easy_init());
    if (!run->easy) {
        return fail(ErrorCode::Internal, "curl_easy_init failed");
    }
    CURL* c = run->easy.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, run->errbuf);
    curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Paths go out exactly as given: object keys may hold "." and ".." segments.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (req.receiveBuffer > 0) {
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBuffer));
    }
    if (req.addressGuard) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    }
    applyShared(c);
    if (req.decompress && !x.headers.has("Accept-Encoding")) {
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    }
    if (req.connectTimeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(req.connectTimeout.count()));
    }
    if (left) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
    }

    if (hop.hasBody) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(hop.bodyLength));
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &onReadBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &hop);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &onSeekBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &hop);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(run->list.get(), line.c_str());
        if (next != nullptr) {
            (void)run->list.release();
            run->list.reset(next);
        }
    };
    for (const auto& [name, value] : x.headers.entries()) {
        // "Name;" is curl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!x.headers.has("Expect")) {
        append("Expect:");  // no 100-continue round trip before a body
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, run->list.get());

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    return run;
}

// After a hop ended with `code`: the response, or nothing when the exchange moved on to the
// redirect target.
Result<std::optional<ClientResponse>> finishHop(Exchange& x, HopRun& run, CURLcode code) {
    Hop& hop = run.hop;
    if (code != CURLE_OK || hop.stop != Hop::Stop::None) {
        return fail(
            transferError(hop, code, run.errbuf, run.easy.get(), x.req, run.left).wrap(x.prefix()));
    }
    if (!hop.headDone) {
        return fail(Error{ErrorCode::Unavailable, "connection closed before the response"}.wrap(
            x.prefix()));
    }
    if (!hop.follow) {
        ClientResponse out;
        static_cast<ClientResponseHead&>(out) = std::move(hop.head);
        out.body = std::move(hop.body);
        return std::optional<ClientResponse>(std::move(out));
    }

    // Follow the redirect the way browsers do: 303 (and 301/302 after a
    // POST) turn into a GET without a body; 307/308 repeat the request.
    int status = hop.head.status;
    const ClientRequest& req = x.req;
    if ((status == 303 && x.method != "HEAD") ||
        ((status == 301 || status == 302) && x.method == "POST")) {
        x.method = "GET";
        x.dropBody = true;
        x.headers.del("Content-Type");
    } else if (!x.dropBody && req.bodyReader && req.bodyLength > 0) {
        return fail(Error{ErrorCode::Invalid,
                          fmt::format("a {} redirect needs the streamed body again", status)}
                        .wrap(x.prefix()));
    }
    if (hop.follow->host != hostOf(x.url)) {
        // Credentials meant for one host are not handed to another.
        x.headers.del("Authorization");
        x.headers.del("Cookie");
    }
    x.url = hop.follow->url;
    ++x.hopsDone;
    return std::optional<ClientResponse>();
}

}  // namespace

void HttpClient::applyShared(void* c) const {
    if (shared_) {
        shared_->apply(c);
    }
}

Result<ClientResponse> HttpClient::send(const ClientRequest& req) const {
    Exchange x(req);
    auto applyShared = [this](CURL* c) { this->applyShared(c); };
    for (;;) {
        auto run = prepareHop(x, applyShared);
        if (!run) {
            return fail(run.error());
        }
        CURLcode code = curl_easy_perform((*run)->easy.get());
        auto done = finishHop(x, **run, code);
        if (!done) {
            return fail(done.error());
        }
        if (*done) {
            return std::move(**done);
        }
    }
}

// One transfer started with start(), on the client's transfer thread or on an event loop.
struct HttpClient::Transfer : ClientTransfer {
    Transfer(ClientRequest r, std::function<void(Result<ClientResponse>)> d)
        : req(std::move(r)), x(req), done(std::move(d)) {}
    void pause() override;
    void resume() override;

    Runner* runner = nullptr;      // set before the transfer is started
    std::shared_ptr<Runner> keep;  // an event loop's runner, which may outlive the client
    const ClientRequest req;
    Exchange x;
    std::function<void(Result<ClientResponse>)> done;
    std::unique_ptr<HopRun> run;  // runner's thread only
    bool paused = false;          // runner's thread only
    Context::Subscription cancelled;
};

// A curl multi handle and the transfers on it, touched from one thread only: the others hand
// it commands through post().
struct HttpClient::Runner {
    explicit Runner(std::shared_ptr<const Shared> s)
        : shared(std::move(s)), multi(curl_multi_init()) {}
    virtual ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    enum class Op { Start, Pause, Resume, Cancel, EndAll };
    // Queues a command for the runner's thread; false once the runner has ended.
    bool post(std::shared_ptr<Transfer> t, Op op) {
        std::scoped_lock lock(mu);
        if (ended) {
            return false;
        }
        commands.emplace_back(std::move(t), op);
        wake();  // under mu: an ended runner is never woken
        return true;
    }
    bool hasEnded() {
        std::scoped_lock lock(mu);
        return ended;
    }
    // Makes the thread run the commands; called with mu held.
    virtual void wake() = 0;
    virtual bool onThread() const = 0;
    virtual void endAllNow() = 0;

    void runCommands() {
        std::vector<std::pair<std::shared_ptr<Transfer>, Op>> todo;
        {
            std::scoped_lock lock(mu);
            todo.swap(commands);
        }
        for (auto& [t, op] : todo) {
            apply(t, op);
        }
    }

    // Starts the exchange's next hop, or ends the transfer when it cannot go.
    void startHop(const std::shared_ptr<Transfer>& t) {
        auto run = prepareHop(t->x, [this](CURL* c) {
            if (shared) {
                shared->apply(c);
            }
        });
        if (!run) {
            end(t, fail(run.error()));
            return;
        }
        t->run = std::move(*run);
        CURL* easy = t->run->easy.get();
        byEasy[easy] = t;
        curl_multi_add_handle(multi, easy);
    }

    void end(const std::shared_ptr<Transfer>& t, Result<ClientResponse> outcome) {
        if (t->run) {
            byEasy.erase(t->run->easy.get());
            curl_multi_remove_handle(multi, t->run->easy.get());
        }
        auto done = std::move(t->done);
        t->done = nullptr;
        if (done) {
            done(std::move(outcome));
        }
        t->run.reset();
    }

    void endCancelled(const std::shared_ptr<Transfer>& t) {
        end(t, fail(Error{ErrorCode::Unavailable, "request cancelled"}.wrap(t->x.prefix())));
    }

    void apply(const std::shared_ptr<Transfer>& t, Op op) {
        if (multi == nullptr) {  // ended by a command before this one
            if (t && t->done) {
                endCancelled(t);
            }
            return;
        }
        switch (op) {
            case Op::Start:
                startHop(t);
                return;
            case Op::Cancel:
                if (t->done) {
                    endCancelled(t);
                }
                return;
            case Op::EndAll:
                endAllNow();
                return;
            case Op::Pause:
            case Op::Resume:
                break;
        }
        bool pause = op == Op::Pause;
        if (!t->run || t->paused == pause) {
            return;
        }
        t->paused = pause;
        curl_easy_pause(t->run->easy.get(), pause ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }

    // The hop of `t` ended with `code`: the transfer ends, or goes on to the redirect target.
    void hopEnded(const std::shared_ptr<Transfer>& t, CURLcode code) {
        byEasy.erase(t->run->easy.get());
        curl_multi_remove_handle(multi, t->run->easy.get());
        auto next = finishHop(t->x, *t->run, code);
        if (!next) {
            end(t, fail(next.error()));
        } else if (*next) {
            end(t, std::move(**next));
        } else {
            t->run.reset();
            startHop(t);
        }
    }

    void reap() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) {
                continue;
            }
            auto it = byEasy.find(m->easy_handle);
            if (it != byEasy.end()) {
                std::shared_ptr<Transfer> t = it->second;
                hopEnded(t, m->data.result);
            }
        }
    }

    // Every transfer, those still waiting to start too, ends as cancelled; the runner takes no
    // more commands.
    void endEverything() {
        std::vector<std::pair<std::shared_ptr<Transfer>, Op>> todo;
        {
            std::scoped_lock lock(mu);
            ended = true;
            todo.swap(commands);
        }
        std::vector<std::shared_ptr<Transfer>> all;
        for (const auto& [easy, t] : byEasy) {
            all.push_back(t);
        }
        for (auto& [t, op] : todo) {
            if (t && t->done && !t->run) {
                all.push_back(t);
            }
        }
        for (const auto& t : all) {
            endCancelled(t);
        }
    }

    const std::shared_ptr<const Shared> shared;  // null when the client shares nothing
    CURLM* multi;
    std::mutex mu;
    std::vector<std::pair<std::shared_ptr<Transfer>, Op>> commands;  // guarded by mu
    bool ended = false;                                              // guarded by mu
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> byEasy;     // runner's thread only
};

// The transfer thread: one curl multi handle for the transfers started with start() without an
// event loop, so that none of them holds a thread of its own.
struct HttpClient::Async : Runner {
    explicit Async(std::shared_ptr<const Shared> s) : Runner(std::move(s)) {
        thread = std::thread([this] { loop(); });
    }
    ~Async() override {
        {
            std::scoped_lock lock(mu);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        curl_multi_cleanup(multi);
    }

    void wake() override { curl_multi_wakeup(multi); }
    bool onThread() const override { return std::this_thread::get_id() == thread.get_id(); }
    void endAllNow() override {}  // the loop ends them when the runner goes

    // Cancelled transfers end here at once, paused ones too (curl does not call their
    // progress function).
    void dropCancelled() {
        std::vector<std::shared_ptr<Transfer>> gone;
        for (const auto& [easy, t] : byEasy) {
            if (t->req.ctx.cancelled()) {
                gone.push_back(t);
            }
        }
        for (const auto& t : gone) {
            endCancelled(t);
        }
    }

    void loop() {
        auto lastScan = Clock::now();
        for (;;) {
            {
                std::scoped_lock lock(mu);
                if (stopping) {
                    break;
                }
            }
            runCommands();
            int running = 0;
            curl_multi_perform(multi, &running);
            reap();
            if (Clock::now() - lastScan >= milliseconds(200)) {
                lastScan = Clock::now();
                dropCancelled();
            }
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        }
        endEverything();
    }

    bool stopping = false;  // guarded by mu
    std::thread thread;
};

// The transfers of one event loop: curl's multi-socket interface driven by the loop's watches
// and timers, so that every callback of these transfers runs on the loop's thread.
struct HttpClient::LoopRunner : Runner, std::enable_shared_from_this<LoopRunner> {
    LoopRunner(std::shared_ptr<const Shared> s, EventLoop& l) : Runner(std::move(s)), loop(l) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &LoopRunner::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &LoopRunner::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    // Ended on the loop's thread before it gets here (shutdown); then nothing of the loop is
    // held any more.
    ~LoopRunner() override {
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    void wake() override {
        if (!scheduled) {
            scheduled = true;
            loop.post([self = shared_from_this()] { self->drain(); });
        }
    }
    bool onThread() const override { return loop.inLoop(); }
    void endAllNow() override { shutdown(); }

    void drain() {
        {
            std::scoped_lock lock(mu);
            scheduled = false;
        }
        if (multi == nullptr) {
            return;
        }
        if (!timer) {
            timer = loop.timer();
            tick = loop.timer();
        }
        runCommands();
        armTick();
    }

    // Ends every transfer and lets go of the loop's watches and timers (loop thread, or once
    // the loop has stopped for good).
    void shutdown() {
        if (multi == nullptr) {
            return;
        }
        endEverything();
        curl_multi_cleanup(multi);
        multi = nullptr;
        watches.clear();
        timer.reset();
        tick.reset();
    }

    void act(curl_socket_t s, int events) {
        if (multi == nullptr) {
            return;
        }
        auto self = shared_from_this();  // the last transfer to end may hold the last hold
        int running = 0;
        curl_multi_socket_action(multi, s, events, &running);
        reap();
        armTick();
    }

    static int onSocket(CURL*, curl_socket_t s, int what, void* p, void*) {
        auto* r = static_cast<LoopRunner*>(p);
        if (what == CURL_POLL_REMOVE) {
            r->watches.erase(s);
            return 0;
        }
        auto& w = r->watches[s];
        if (!w) {
            w = r->loop.watch(s, [r, s](int ready) {
                r->act(s, ((ready & kLoopReadable) != 0 ? CURL_CSELECT_IN : 0) |
                              ((ready & kLoopWritable) != 0 ? CURL_CSELECT_OUT : 0));
            });
        }
        w->want(((what & CURL_POLL_IN) != 0 ? kLoopReadable : 0) |
                ((what & CURL_POLL_OUT) != 0 ? kLoopWritable : 0));
        return 0;
    }

    static int onTimer(CURLM*, long ms, void* p) {
        auto* r = static_cast<LoopRunner*>(p);
        if (!r->timer) {
            return 0;
        }
        if (ms < 0) {
            r->timer->cancel();
        } else {
            r->timer->after(milliseconds(ms), [r] { r->act(CURL_SOCKET_TIMEOUT, 0); });
        }
        return 0;
    }

    // curl asks for no timer while a transfer waits for its response head: a look every
    // quarter second finds the head overdue (and a cancellation missed).
    void armTick() {
        if (ticking || byEasy.empty() || !tick) {
            return;
        }
        ticking = true;
        tick->after(milliseconds(250), [this] {
            auto self = shared_from_this();
            ticking = false;
            checkOverdue();
            armTick();
        });
    }

    void checkOverdue() {
        std::vector<std::shared_ptr<Transfer>> late;
        for (const auto& [easy, t] : byEasy) {
            curl_off_t up = 0;
            curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
            if (!t->paused && t->run->hop.shouldStop(up)) {
                late.push_back(t);
            }
        }
        for (const auto& t : late) {
            hopEnded(t, CURLE_ABORTED_BY_CALLBACK);
        }
    }

    EventLoop& loop;
    bool scheduled = false;  // guarded by mu: a drain is posted
    // Loop thread only.
    std::unordered_map<curl_socket_t, std::unique_ptr<LoopSocketWatch>> watches;
    std::unique_ptr<LoopTimer> timer;  // curl's
    std::unique_ptr<LoopTimer> tick;
    bool ticking = false;
};

void HttpClient::Transfer::pause() {
    auto self = std::static_pointer_cast<Transfer>(shared_from_this());
    if (runner->onThread()) {
        runner->apply(self, Runner::Op::Pause);
    } else {
        runner->post(self, Runner::Op::Pause);
    }
}

void HttpClient::Transfer::resume() {
    // Always queued: unpaused inside a callback of its own, curl would hand over the held
    // bytes before the callback returned.
    runner->post(std::static_pointer_cast<Transfer>(shared_from_this()), Runner::Op::Resume);
}

namespace {

// Whether curl resolves names without blocking the caller: only then may a transfer run on an
// event loop.
bool resolvesAsync() {
    static const bool async =
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0;
    return async;
}

}  // namespace

std::shared_ptr<HttpClient::LoopRunner> HttpClient::runnerFor(EventLoop& loop) const {
    std::scoped_lock lock(asyncMu_);
    auto& r = loops_[&loop];
    if (r && !r->hasEnded()) {
        return r;
    }
    // A loop at the address of one that ended may be a new one.
    auto made = std::make_shared<LoopRunner>(shared_, loop);
    std::weak_ptr<LoopRunner> weak = made;
    if (!loop.atEnd([weak] {
            if (auto m = weak.lock()) {
                m->shutdown();
            }
        })) {
        loops_.erase(&loop);
        return nullptr;
    }
    r = made;
    return made;
}

std::shared_ptr<ClientTransfer> HttpClient::start(
    ClientRequest request, std::function<void(Result<ClientResponse>)> done) const {
    EventLoop* loop = request.loop;
    auto t = std::make_shared<Transfer>(std::move(request), std::move(done));
    if (loop != nullptr && resolvesAsync()) {
        auto r = runnerFor(*loop);
        if (r) {
            t->runner = r.get();
            t->keep = r;
        }
        if (r && r->post(t, Runner::Op::Start)) {
            // curl calls no progress function while a transfer is paused: the cancellation
            // itself ends it.
            std::weak_ptr<Transfer> weak = t;
            t->cancelled = t->req.ctx.onCancel([weak, r] {
                if (auto self = weak.lock()) {
                    r->post(self, Runner::Op::Cancel);
                }
            });
            return t;
        }
    }
    Async* a = nullptr;
    {
        std::scoped_lock lock(asyncMu_);
        if (!async_) {
            async_ = std::make_unique<Async>(shared_);
        }
        a = async_.get();
    }
    t->runner = a;
    t->keep = nullptr;
    a->post(t, Runner::Op::Start);
    return t;
}

// Defined here, where Async is complete: a constructor that throws destroys its members.
HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) {
    globalInit();
    if (options.pool || options.cookies) {
        shared_ = std::make_shared<Shared>(options);
    }
}

HttpClient::~HttpClient() {
    async_.reset();
    std::unordered_map<EventLoop*, std::shared_ptr<LoopRunner>> loops;
    {
        std::scoped_lock lock(asyncMu_);
        loops.swap(loops_);
    }
    // Their transfers end on their loops' threads, as cancelled.
    for (auto& [loop, r] : loops) {
        r->post(nullptr, Runner::Op::EndAll);
    }
}
