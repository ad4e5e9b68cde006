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
    std::optional<Clock::time_point> sentAt;

    ClientResponseHead head;
    std::optional<Headers::Entry> pending;  // the last header line, which folded lines extend
    bool headDone = false;
    std::optional<Target> follow;  // set when this response is a redirect being followed
    std::string body;

    enum class Stop { None, Cancelled, HeaderTimeout, Failed } stop = Stop::None;
    std::optional<Error> error;
    std::optional<Error> refused;  // an address the guard kept a connection from

    Hop(const ClientRequest& r, const std::string& m, const std::string& u)
        : req(r), method(m), url(u) {}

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

    // Decides, once the final headers are in, whether this response is the
    // answer or a redirect to follow; false aborts the transfer.
    bool headersComplete() {
        headDone = true;
        const RedirectPolicy& policy = req.redirects;
        std::string location = head.headers.get("Location");
        if (isRedirect(head.status) && !location.empty() && policy.maxHops > 0) {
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
                    auto decided = policy.check(target->url, hopsDone + 1);
                    if (!decided) {
                        failWith(decided.error());
                        return false;
                    }
                    action = *decided;
                }
                if (action == RedirectAction::Follow) {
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
        if (!hop->req.onBody(chunk)) {
            hop->failWith({ErrorCode::Unavailable, "stopped by the receiver of the body"});
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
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
    if (hop->req.addressGuard && !hop->req.addressGuard->allowAll) {
        auto a = IpAddress::parse(peer != nullptr ? peer : "");
        Status judged = a ? judgeAddress(*a, *hop->req.addressGuard)
                          : Status(fail(ErrorCode::Forbidden, "address not allowed: unknown peer"));
        if (!judged) {
            hop->failWith(judged.error());
            return CURL_PREREQFUNC_ABORT;
        }
    }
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
        hop->refused = judged.error();
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Called by curl about once a second while idle and more often while data
// flows: the place to notice cancellation and the response-header deadline.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* hop = static_cast<Hop*>(p);
    if (hop->req.ctx.cancelled()) {
        hop->stop = Hop::Stop::Cancelled;
        return 1;
    }
    if (hop->req.headerTimeout.count() > 0 && !hop->headDone && hop->connected &&
        (!hop->hasBody || ulnow >= hop->bodyLength)) {
        auto now = Clock::now();
        if (!hop->sentAt) {
            hop->sentAt = now;
        } else if (now - *hop->sentAt >= hop->req.headerTimeout) {
            hop->stop = Hop::Stop::HeaderTimeout;
            return 1;
        }
    }
    return 0;
}

}  // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    bool cookies = false;
    long maxConnections = 0;
    std::chrono::seconds maxIdle{0};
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
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) {
    globalInit();
    if (options.pool || options.cookies) {
        shared_ = std::make_unique<Shared>(options);
    }
}

HttpClient::~HttpClient() = default;

namespace {

Error transferError(Hop& hop, CURLcode code, const char* errbuf, CURL* easy,
                    const ClientRequest& req, std::optional<milliseconds> overall) {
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

Result<ClientResponse> HttpClient::send(const ClientRequest& req) const {
    const auto start = Clock::now();
    std::string method = req.method.empty() ? "GET" : req.method;
    std::string url = req.url;
    Headers headers = req.headers;
    headers.del("Content-Length");
    headers.del("Transfer-Encoding");
    bool dropBody = false;

    auto prefix = [&] { return method + " " + urlForErrors(url); };

    for (int hopsDone = 0;; ++hopsDone) {
        if (req.ctx.cancelled()) {
            return fail(Error{ErrorCode::Unavailable, "request cancelled"}.wrap(prefix()));
        }
        std::optional<milliseconds> left;
        if (req.timeout.count() > 0) {
            left = std::chrono::duration_cast<milliseconds>(req.timeout - (Clock::now() - start));
            if (left->count() <= 0) {
                return fail(Error{ErrorCode::Unavailable, "timeout: no complete response within " +
                                                              durationText(req.timeout)}
                                .wrap(prefix()));
            }
        }

        if (req.addressGuard) {
            // The first address and every redirect target.
            auto judged = judgeURL(url, *req.addressGuard);
            if (!judged) {
                return fail(judged.error().wrap(prefix()));
            }
        }

        Hop hop(req, method, url);
        hop.hopsDone = hopsDone;
        if (!dropBody) {
            hop.bodyText = req.body;
            hop.bodyLength =
                req.bodyReader ? req.bodyLength : static_cast<int64_t>(req.body.size());
        }
        hop.hasBody = !dropBody && (hop.bodyLength > 0 || method == "POST" || method == "PUT" ||
                                    method == "PATCH");

        EasyPtr easy(curl_easy_init());
        if (!easy) {
            return fail(ErrorCode::Internal, "curl_easy_init failed");
        }
        CURL* c = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Paths go out exactly as given: object keys may hold "." and ".." segments.
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        if (req.addressGuard) {
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
            curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
        }
        if (shared_) {
            curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
            if (shared_->cookies) {
                curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
            }
            if (shared_->maxConnections > 0) {
                curl_easy_setopt(c, CURLOPT_MAXCONNECTS, shared_->maxConnections);
            }
            if (shared_->maxIdle.count() > 0) {
                curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                                 static_cast<long>(shared_->maxIdle.count()));
            }
        }
        if (req.decompress && !headers.has("Accept-Encoding")) {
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

        SlistPtr list;
        auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next != nullptr) {
                (void)list.release();
                list.reset(next);
            }
        };
        for (const auto& [name, value] : headers.entries()) {
            // "Name;" is curl's way to send a header with an empty value.
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        if (!headers.has("Expect")) {
            append("Expect:");  // no 100-continue round trip before a body
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeaderLine);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBodyData);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &onConnected);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &hop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);

        CURLcode code = curl_easy_perform(c);
        if (code != CURLE_OK || hop.stop != Hop::Stop::None) {
            return fail(transferError(hop, code, errbuf, c, req, left).wrap(prefix()));
        }
        if (!hop.headDone) {
            return fail(Error{ErrorCode::Unavailable, "connection closed before the response"}.wrap(
                prefix()));
        }
        if (!hop.follow) {
            ClientResponse out;
            static_cast<ClientResponseHead&>(out) = std::move(hop.head);
            out.body = std::move(hop.body);
            return out;
        }

        // Follow the redirect the way browsers do: 303 (and 301/302 after a
        // POST) turn into a GET without a body; 307/308 repeat the request.
        int status = hop.head.status;
        if ((status == 303 && method != "HEAD") ||
            ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            dropBody = true;
            headers.del("Content-Type");
        } else if (!dropBody && req.bodyReader && req.bodyLength > 0) {
            return fail(Error{ErrorCode::Invalid,
                              fmt::format("a {} redirect needs the streamed body again", status)}
                            .wrap(prefix()));
        }
        if (hop.follow->host != hostOf(url)) {
            // Credentials meant for one host are not handed to another.
            headers.del("Authorization");
            headers.del("Cookie");
        }
        url = hop.follow->url;
    }
}
