/*
 * Talks to an S3-compatible service over HTTP: bucket checks, object uploads and signed download
 * links. Each request is described by a Call and goes through send(), which picks the address,
 * signs and sends it; presignGet() shares the addressing but only builds a URL. Answers outside
 * 2xx are turned into an Error by serviceError(), which reads the XML body, then headers, then the
 * status. upload() chooses between one PUT and a multipart upload by reading ahead in the stream,
 * and once an upload ID exists its failures pass through abortUpload().
 */
#include "storage/s3/s3_client.h"

#include <arpa/inet.h>
#include <expat.h>
#include <fmt/core.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "storage/s3/sigv4.h"

namespace {

// The few XML bodies the service sends back are flat: a root element holding
// text-only children (Error/Code, InitiateMultipartUploadResult/UploadId, ...).
struct XmlReply {
    std::string root;
    std::vector<std::pair<std::string, std::string>> fields;  // leaf elements, in order

    // The first element of that name wins. A missing element and an empty one both give "", so
    // callers test for empty.
    std::string get(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return "";
    }
};

// The parser is created without namespace handling, so a prefix is still part of the name:
// "s3:Code" becomes "Code".
std::string_view localName(const char* name) {
    std::string_view n(name);
    size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// What the expat callbacks share through the user data pointer. `open` is the stack of elements
// not yet closed, `text` the characters since the last tag, and `hadChild` is true when the last
// tag was an end tag, which means that the element closing next is not a leaf.
struct XmlState {
    XmlReply reply;
    std::vector<std::string> open;
    std::string text;
    bool hadChild = false;
};

// Gives nothing for a blank body, when no parser could be made, or when parsing fails before the
// root element was seen. After a later error the fields read so far are returned.
std::optional<XmlReply> parseXml(std::string_view body) {
    if (trimSpace(body).empty()) {
        return std::nullopt;
    }
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                        &XML_ParserFree);
    if (!parser) {
        return std::nullopt;
    }
    XmlState state;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* p, const XML_Char* name, const XML_Char**) {
            auto* s = static_cast<XmlState*>(p);
            if (s->open.empty()) {
                s->reply.root = localName(name);
            }
            s->open.emplace_back(localName(name));
            s->text.clear();
            s->hadChild = false;
        },
        [](void* p, const XML_Char*) {
            auto* s = static_cast<XmlState*>(p);
            // For <Error><Code>X</Code></Error>, closing Code finds two open elements and no
            // child, so ("Code", "X") is recorded. Closing Error finds hadChild set and records
            // nothing. The size test keeps out a root that holds only text.
            if (!s->hadChild && s->open.size() > 1) {
                s->reply.fields.emplace_back(s->open.back(), s->text);
            }
            s->open.pop_back();
            s->text.clear();
            s->hadChild = true;
        });
    // Expat may deliver the text of one element in several pieces, so it is appended and not
    // assigned.
    XML_SetCharacterDataHandler(parser.get(), [](void* p, const XML_Char* data, int len) {
        static_cast<XmlState*>(p)->text.append(data, len);
    });
    if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
        // A body cut short still tells what went wrong when the code came first.
        if (state.reply.root.empty()) {
            return std::nullopt;
        }
    }
    return state.reply;
}

// The service's own code goes before the status, so NoSuchKey is NotFound whatever status came
// with it. The status decides for other codes, and what is left, such as a 400, is Invalid.
ErrorCode codeFor(std::string_view s3Code, int status) {
    if (s3Code == "NoSuchBucket" || s3Code == "NoSuchKey" || s3Code == "NoSuchUpload" ||
        s3Code == "NotFound") {
        return ErrorCode::NotFound;
    }
    if (s3Code == "BucketAlreadyExists" || s3Code == "BucketAlreadyOwnedByYou") {
        return ErrorCode::Conflict;
    }
    if (status == 401 || status == 403) {
        return ErrorCode::Forbidden;
    }
    if (status >= 500) {
        return ErrorCode::Unavailable;
    }
    return ErrorCode::Invalid;
}

// What the service said, as "Code: Message". Answers to HEAD carry no body:
// some services name the error in headers, otherwise the status stands for it.
Error serviceError(const ClientResponse& r) {
    std::string code;
    std::string message;
    if (auto xml = parseXml(r.body); xml && xml->root == "Error") {
        code = xml->get("Code");
        message = xml->get("Message");
    }
    // Each source fills only what is still empty: the body goes before the headers, and the first
    // header of the list before the second.
    for (const char* h : {"x-amz-error-code", "x-minio-error-code"}) {
        if (code.empty()) {
            code = r.headers.get(h);
        }
    }
    for (const char* h : {"x-amz-error-message", "x-minio-error-desc"}) {
        if (message.empty()) {
            message = r.headers.get(h);
        }
    }
    // Reached with no code from the body or the headers. In the cases that set no message, one
    // found in a header is kept.
    if (code.empty()) {
        switch (r.status) {
            case 301:
            case 307:
                code = "PermanentRedirect";
                message = "the bucket must be addressed at another endpoint or region";
                break;
            case 400:
                code = "BadRequest";
                break;
            case 403:
                code = "AccessDenied";
                message = "Access Denied";
                break;
            case 404:
                code = "NotFound";
                message = "Not Found";
                break;
            case 405:
                code = "MethodNotAllowed";
                break;
            case 409:
                code = "Conflict";
                break;
            case 500:
                code = "InternalError";
                break;
            case 503:
                code = "ServiceUnavailable";
                break;
            default:
                code = "UnexpectedResponse";
                message = fmt::format("status {} {}", r.status, r.reason);
        }
    }
    // The text starts with the code, as in "AccessDenied: Access Denied"; makeBucket() relies on
    // that to recognise a code.
    return Error{codeFor(code, r.status), message.empty() ? code : code + ": " + message};
}

bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    std::string bare = host;
    // An IPv6 host in a URL stands in brackets, which inet_pton does not accept: "[::1]" is tested
    // as "::1".
    if (bare.size() > 2 && bare.front() == '[') {
        bare = bare.substr(1, bare.size() - 2);
    }
    return inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

// Bucket names that can stand as the first label of a host name.
bool dnsCompatible(const std::string& bucket, bool secure) {
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') {
        return false;
    }
    for (char c : bucket) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        // A dotted bucket in the host name does not match the service's wildcard certificate.
        if (!ok || (secure && c == '.')) {
            return false;
        }
    }
    return true;
}

// Services known to serve every bucket under its own host name. Elsewhere
// (MinIO and most self-hosted gateways) buckets live in the path.
bool servesVirtualHosts(std::string_view host) {
    // Drops the port before the suffix test: "s3.amazonaws.com:443" is compared as
    // "s3.amazonaws.com". The comparison is case-sensitive, so address() passes the host in lower
    // case.
    host =
        host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':'));
    for (std::string_view domain :
         {".amazonaws.com", ".amazonaws.com.cn", ".aliyuncs.com", "storage.googleapis.com"}) {
        if (endsWith(host, domain)) {
            return true;
        }
    }
    return false;
}

// Reads until `n` bytes are in or the reader is done; returns how many came.
Result<size_t> readFull(BodyReader& reader, char* buf, size_t n) {
    // A single read may return less than was asked for, so the loop goes on until the buffer is
    // full. A count below `n` therefore means that the stream has ended, and upload() builds on
    // this.
    size_t got = 0;
    while (got < n) {
        auto r = reader.read(buf + got, n - got);
        if (!r) {
            return fail(r.error().wrap("read"));
        }
        if (*r == 0) {
            break;
        }
        got += *r;
    }
    return got;
}

// S3 accepts at most 10,000 parts in one multipart upload.
constexpr int kMaxParts = 10000;

}  // namespace

// One request before addressing and signing. send() takes it by reference and not const, because
// it moves `body` out for the transfer and back afterwards.
struct S3Client::Call {
    std::string method;
    std::string bucket;
    std::string key;
    sigv4::Pairs query;
    std::string body;
    std::string contentType;
};

S3Client::S3Client(S3ClientConfig config)
    : config_(std::move(config)), http_(HttpClient::Options{.pool = true, .cookies = false}) {}

// Gives the host and the unencoded path. With path style off, bucket "pics" and key "a.jpg" at
// "s3.amazonaws.com" become host "pics.s3.amazonaws.com" and path "/a.jpg"; at "minio:9000" they
// become "/pics/a.jpg" on the unchanged host. The lower-cased copy serves the tests only, and the
// result keeps the endpoint as configured.
S3Client::Address S3Client::address(const std::string& bucket, const std::string& key) const {
    std::string host = toLower(config_.endpoint);
    bool virtualHost = !config_.pathStyle && !bucket.empty() &&
                       dnsCompatible(bucket, config_.secure) && !isIpAddress(host) &&
                       servesVirtualHosts(host);
    if (virtualHost) {
        return {bucket + "." + config_.endpoint, "/" + key};
    }
    std::string path = "/" + bucket;
    if (!key.empty()) {
        path += "/" + key;
    }
    return {config_.endpoint, path};
}

Result<ClientResponse> S3Client::send(const Context& ctx, Call& call) const {
    Address where = address(call.bucket, call.key);
    // The body is hashed here, before it is moved into the outgoing request further down; after
    // the move the hash would be that of an empty string.
    sigv4::Request req{call.method, where.path, call.query, {}, sigv4::sha256Hex(call.body)};
    req.headers = {{"Host", where.host}, {"x-amz-content-sha256", req.payloadHash}};
    // Added before signing, so that the header is part of what signHeaders() is given.
    if (!call.contentType.empty()) {
        req.headers.emplace_back("Content-Type", call.contentType);
    }
    auto signature =
        sigv4::signHeaders(req, {config_.accessKey, config_.secretKey, ""}, {config_.region, "s3"},
                           sigv4::amzDate(std::chrono::system_clock::now()));

    ClientRequest out;
    out.method = call.method;
    out.url =
        (config_.secure ? "https://" : "http://") + where.host + sigv4::uriEncode(where.path, true);
    if (!signature.query.empty()) {
        out.url += "?" + signature.query;
    }
    // These are the same headers that were given to the signer. The service computes the signature
    // again from what arrives, so a value changed after signing would make it refuse the request.
    for (const auto& [name, value] : req.headers) {
        out.headers.add(name, value);
    }
    for (const auto& [name, value] : signature.headers) {
        out.headers.add(name, value);
    }
    out.body = std::move(call.body);
    out.connectTimeout = config_.connectTimeout;
    out.headerTimeout = config_.headerTimeout;
    out.redirects = RedirectPolicy::none();  // a redirect would need a new signature
    out.addressGuard = config_.addressGuard;
    out.ctx = ctx;
    auto resp = http_.send(out);
    call.body = std::move(out.body);  // hand the caller's buffer back for the next part
    if (!resp && config_.addressGuard && resp.error().code == ErrorCode::Forbidden) {
        // Only the guard refuses with Forbidden here; its own words name the address a name
        // resolved to, which would tell a member what lies inside this server's network.
        return fail(ErrorCode::Forbidden, call.method + " " +
                                              (config_.secure ? "https://" : "http://") +
                                              where.host + ": " + kEndpointNotAllowed);
    }
    return resp;
}

// Only a 404 means "no such bucket". Another refusal, such as a 403, is an error, since it does
// not tell whether the bucket exists.
Result<bool> S3Client::bucketExists(const Context& ctx, const std::string& bucket) const {
    Call call{"HEAD", bucket, "", {}, "", ""};
    auto resp = send(ctx, call);
    if (!resp) {
        return fail(resp.error());
    }
    if (resp->status / 100 == 2) {
        return true;
    }
    if (resp->status == 404) {
        return false;
    }
    return fail(serviceError(*resp));
}

Status S3Client::makeBucket(const Context& ctx, const std::string& bucket) const {
    Call call{"PUT", bucket, "", {}, "", ""};
    // us-east-1 is the default location and the one the service refuses to be named.
    if (!config_.region.empty() && config_.region != "us-east-1") {
        call.body =
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>" +
            xmlEscape(config_.region) + "</LocationConstraint></CreateBucketConfiguration>";
        call.contentType = "application/xml";
    }
    auto resp = send(ctx, call);
    if (!resp) {
        return fail(resp.error());
    }
    if (resp->status / 100 == 2) {
        return {};
    }
    Error err = serviceError(*resp);
    // codeFor() gives Conflict both for a bucket of one's own and for one that belongs to somebody
    // else, so the text has to tell them apart. Only the first counts as success.
    if (startsWith(err.message, "BucketAlreadyOwnedByYou")) {
        return {};
    }
    return fail(err);
}

// Sends the whole object in one request and returns the ETag header as it came, quotes included.
Result<std::string> S3Client::putObject(const Context& ctx, const std::string& bucket,
                                        const std::string& key, std::string data,
                                        const std::string& contentType) const {
    Call call{"PUT", bucket, key, {}, std::move(data), contentType};
    auto resp = send(ctx, call);
    if (!resp) {
        return fail(resp.error());
    }
    if (resp->status / 100 != 2) {
        return fail(serviceError(*resp));
    }
    return resp->headers.get("ETag");
}

// The outcome is ignored: the caller already has an error to report, and a failed abort must not
// replace it.
void S3Client::abortUpload(const std::string& bucket, const std::string& key,
                           const std::string& uploadId) const {
    // Runs even when the request that started the upload has gone away, so the
    // service does not keep (and bill) the parts.
    Call call{"DELETE", bucket, key, {{"uploadId", uploadId}}, "", ""};
    (void)send(Context::background(), call);
}

Result<S3UploadInfo> S3Client::upload(const Context& ctx, const std::string& bucket,
                                      const std::string& key, BodyReader& reader,
                                      const std::string& contentType) const {
    // At least one byte per part, since with a size of zero the loop below would make no progress.
    const size_t partSize = std::max<size_t>(config_.partSize, 1);
    // Small files (posters, pictures) are common: the part buffer grows to
    // its full size only when the stream turns out larger than a first read.
    const size_t firstRead = std::min<size_t>(partSize, 64 << 10);
    std::string buf(firstRead, '\0');
    auto first = readFull(reader, buf.data(), firstRead);
    if (!first) {
        return fail(first.error());
    }
    // A full first read means that there may be more. Growing the string keeps the bytes already
    // read, and the second read continues right behind them.
    if (*first == firstRead && firstRead < partSize) {
        buf.reserve(partSize);
        buf.resize(partSize);
        auto rest = readFull(reader, buf.data() + firstRead, partSize - firstRead);
        if (!rest) {
            return fail(rest.error());
        }
        *first += *rest;
    }
    // One byte beyond a full part tells whether the stream goes on.
    char next = 0;
    size_t more = 0;
    // A short first part means that the stream has ended, so only a full one needs the extra read.
    // The byte is kept in `next`, because the reader cannot take it back.
    if (*first == partSize) {
        auto peek = readFull(reader, &next, 1);
        if (!peek) {
            return fail(peek.error());
        }
        more = *peek;
    }
    // The stream fits in one part, including the empty stream and one of exactly partSize bytes,
    // so a plain PUT is enough.
    if (more == 0) {
        buf.resize(*first);
        S3UploadInfo info;
        info.size = static_cast<int64_t>(buf.size());
        auto etag = putObject(ctx, bucket, key, std::move(buf), contentType);
        if (!etag) {
            return fail(etag.error());
        }
        info.etag = *etag;
        return info;
    }

    Call init{"POST", bucket, key, {{"uploads", ""}}, "", contentType};
    auto started = send(ctx, init);
    if (!started) {
        return fail(started.error().wrap("create multipart upload"));
    }
    if (started->status / 100 != 2) {
        return fail(serviceError(*started).wrap("create multipart upload"));
    }
    auto initXml = parseXml(started->body);
    // An unreadable answer and one without the element both end up empty here. Without an ID no
    // part can be sent and there is nothing to abort, so the plain fail() is used.
    std::string uploadId = initXml ? initXml->get("UploadId") : "";
    if (uploadId.empty()) {
        return fail(ErrorCode::Unavailable, "create multipart upload: no UploadId in the answer");
    }

    // Every failure from here on has to return through this, so that the parts already sent are
    // dropped. The caller still gets the error that caused it.
    auto abandon = [&](Error e) {
        abortUpload(bucket, key, uploadId);
        return fail(std::move(e));
    };
    S3UploadInfo info;
    std::string complete = "<CompleteMultipartUpload>";
    size_t fill = partSize;
    // With partSize 5 and a stream of 12 bytes, part 1 holds bytes 1 to 5 and byte 6 waits in
    // `next`. Part 2 starts with byte 6, and byte 11 is read ahead. Part 3 holds bytes 11 and 12,
    // its fill of 2 is below partSize, `more` stays 0 and the loop ends with info.size at 12.
    for (int number = 1;; ++number) {
        // Tested before sending, so an object of exactly kMaxParts parts still goes through.
        if (number > kMaxParts) {
            return abandon(
                {ErrorCode::Invalid,
                 fmt::format("object larger than {} parts of {} bytes", kMaxParts, partSize)});
        }
        // Cuts the buffer to the bytes really read, which matters for a short last part.
        buf.resize(fill);
        info.size += static_cast<int64_t>(fill);
        Call part{"PUT",
                  bucket,
                  key,
                  {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}},
                  std::move(buf),
                  ""};
        auto sent = send(ctx, part);
        // Takes the buffer back from the call so that the next part can reuse it.
        buf = std::move(part.body);
        if (!sent) {
            return abandon(sent.error().wrap(fmt::format("upload part {}", number)));
        }
        if (sent->status / 100 != 2) {
            return abandon(serviceError(*sent).wrap(fmt::format("upload part {}", number)));
        }
        // The service puts the object together from this list, which must name the parts in
        // ascending order with the ETag each one was given.
        complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                                xmlEscape(sent->headers.get("ETag")));
        info.parts = number;
        if (more == 0) {
            break;
        }
        buf.resize(partSize);
        // The byte read ahead belongs to this part, so it goes in front and the read fills the
        // remaining partSize - 1 places; `fill` counts it as the 1.
        buf[0] = next;
        auto got = readFull(reader, buf.data() + 1, partSize - 1);
        if (!got) {
            return abandon(got.error());
        }
        fill = 1 + *got;
        more = 0;
        if (fill == partSize) {
            auto peek = readFull(reader, &next, 1);
            if (!peek) {
                return abandon(peek.error());
            }
            more = *peek;
        }
    }
    complete += "</CompleteMultipartUpload>";
    // Swapping with an empty string frees the part buffer before the last request; clear() would
    // keep its memory.
    std::string().swap(buf);

    Call finish{"POST",           bucket, key, {{"uploadId", uploadId}}, std::move(complete),
                "application/xml"};
    auto done = send(ctx, finish);
    if (!done) {
        return abandon(done.error().wrap("complete multipart upload"));
    }
    // The service may fail the assembly after answering 200: the error is in the body.
    auto doneXml = parseXml(done->body);
    if (done->status / 100 != 2 || (doneXml && doneXml->root == "Error")) {
        ClientResponse failed = *done;
        // An error that came with a 2xx is treated as a 500, so that codeFor() can answer
        // Unavailable where the code itself decides nothing, and not Invalid.
        if (failed.status / 100 == 2) {
            failed.status = 500;
        }
        return abandon(serviceError(failed).wrap("complete multipart upload"));
    }
    // Stays empty when the answer could not be read as XML; the upload still counts as done.
    info.etag = doneXml ? doneXml->get("ETag") : "";
    return info;
}

// Sends nothing: the signature goes into the query, so whoever holds the URL can fetch the object
// until `expires` has passed, counted from `now`. The payload is marked as unsigned because a
// browser adds no hash of its own. Host is signed, so the link works only for the host that
// address() chose.
std::string S3Client::presignGet(const std::string& bucket, const std::string& key,
                                 std::chrono::seconds expires,
                                 std::chrono::system_clock::time_point now) const {
    Address where = address(bucket, key);
    sigv4::Request req{
        "GET", where.path, {}, {{"Host", where.host}}, std::string(sigv4::kUnsignedPayload)};
    auto s = sigv4::presign(req, {config_.accessKey, config_.secretKey, ""}, {config_.region, "s3"},
                            sigv4::amzDate(now), expires.count());
    return (config_.secure ? "https://" : "http://") + where.host +
           sigv4::uriEncode(where.path, true) + "?" + s.query;
}
