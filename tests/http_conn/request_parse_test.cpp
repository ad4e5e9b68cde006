// Reading a request off the wire on its own: the header block framed piece by piece and held to
// its limits, the target split into path and query, and the body after it.
#include "http/conn/request_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the request parser in two layers. HeaderScanner is driven directly to see where a header
// block ends and which status refuses a bad one, then parseRequestBytes is given complete wire
// text and must fill a Request and a body string, or return an error. The cases sit in tables
// whose name or target is streamed into the assertions, so a failure names its row. Every scanner
// and Request is built fresh for its input, so no result leans on an earlier one.
std::string emptyLines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "\r\n";
    }
    return out;
}

TEST(HeaderScanner, FindsTheEndOfTheBlockAcrossPieces) {
    const std::string wire = "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\nBODY";
    HeaderScanner scanner;
    // Starting at NeedMore lets the loop run its first round; it ends on any other state or when
    // the wire text runs out, which is why Complete is asserted afterwards.
    HeaderScanner::State state = HeaderScanner::State::NeedMore;
    std::size_t fed = 0;
    // One byte more each time, the whole unconsumed input fed again as the server does.
    while (state == HeaderScanner::State::NeedMore && fed < wire.size()) {
        state = scanner.scan(std::string_view(wire).substr(0, ++fed));
    }
    ASSERT_EQ(state, HeaderScanner::State::Complete);
    EXPECT_EQ(fed, wire.size() - 4);  // complete at the blank line, before the body
    EXPECT_EQ(scanner.skip(), 4u);    // the empty lines before the request line
    // headerBytes() counts from the request line, not from the start of the input, and includes
    // the closing blank line: 17 + 9 + 8 + 2 = 36 bytes here, which with the 4 skipped makes the
    // 40 bytes fed.
    EXPECT_EQ(wire.substr(scanner.skip(), scanner.headerBytes()),
              "GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n");
}

// Each refusal has to come from the rule its row names. Four 24-byte fields each pass the field
// limit, yet with a 16-byte request line they reach 112 bytes, over the block limit of 80. Twenty
// empty lines are only 40 bytes, and 58 with the request after them, so their 400 does not come
// from the block size. The "still arriving" rows have no line end: a line is refused as soon as it
// is too long, without waiting for its CRLF.
TEST(HeaderScanner, RejectsWhatBreaksTheLimitsOrTheLineRules) {
    const HeaderLimits small{.maxRequestLine = 32, .maxFieldLine = 24, .maxHeaderBytes = 80};
    const std::string field = "X: " + std::string(19, 'v') + "\r\n";  // 24 bytes with its CRLF
    struct Case {
        const char* name;
        std::string wire;
        const char* status;  // "" when the block is complete
    } cases[] = {
        {"at the limits", "GET /" + std::string(11, 'a') + " HTTP/1.1\r\n" + field + "\r\n", ""},
        {"a long request line", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n",
         "414 URI Too Long"},
        {"a long request line still arriving", "GET /" + std::string(40, 'a'), "414 URI Too Long"},
        {"a long field line", "GET / HTTP/1.1\r\nX: " + std::string(30, 'v') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"a long field line still arriving", "GET / HTTP/1.1\r\nX: " + std::string(30, 'v'),
         "431 Request Header Fields Too Large"},
        {"a large block", "GET / HTTP/1.1\r\n" + field + field + field + field + "\r\n",
         "431 Request Header Fields Too Large"},
        {"a bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", "400 Bad Request"},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n",
         "400 Bad Request: obsolete line folding"},
        {"many empty lines first", emptyLines(20) + "GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        // A rejected scanner stays rejected, so sharing one between rows would fail every row
        // after the first refusal.
        HeaderScanner scanner(small);
        auto state = scanner.scan(c.wire);
        if (std::string(c.status).empty()) {
            EXPECT_EQ(state, HeaderScanner::State::Complete)
                << c.name << ": " << scanner.rejection();
        } else {
            EXPECT_EQ(state, HeaderScanner::State::Rejected) << c.name;
            EXPECT_EQ(scanner.rejection(), c.status) << c.name;
            // Once rejected, it stays so.
            EXPECT_EQ(scanner.scan(c.wire + "\r\n\r\n"), HeaderScanner::State::Rejected) << c.name;
        }
    }
}

// rawPath is filled only when decoding changes the path, as with "/a%20b/%C3%BC"; otherwise it
// stays empty. An absolute target loses its scheme and authority, and an empty path after them
// becomes "/".
TEST(ParseRequestBytes, TargetsSplitIntoPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* rawPath;
        const char* query;
    } cases[] = {
        {"/", "/", "", ""},
        {"/watch?v=abc&t=1", "/watch", "", "v=abc&t=1"},
        {"/a%20b/%C3%BC", "/a b/ü", "/a%20b/%C3%BC", ""},
        {"/a?", "/a", "", ""},
        {"http://example.test/x/y?q=1", "/x/y", "", "q=1"},
        {"http://example.test", "/", "", ""},
        {"http://example.test?q=2", "/", "", "q=2"},
        {"*", "*", "", ""},
    };
    for (const auto& c : cases) {
        Request r;
        std::string body;
        // OPTIONS is the method for every row because the "*" target is valid with no other.
        std::string wire = std::string("OPTIONS ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        auto st = parseRequestBytes(wire, r, body);
        // The message after << is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(st) << c.target << ": " << st.error().message;
        EXPECT_EQ(r.method, "OPTIONS");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
        EXPECT_EQ(r.rawQuery, c.query) << c.target;
    }
}

TEST(ParseRequestBytes, HeadersAndBodies) {
    Request r;
    std::string body;
    ASSERT_TRUE(parseRequestBytes(
        "POST /f HTTP/1.1\r\nHost: site.test\r\nX-Twice: a\r\nX-Twice: b\r\nContent-Length: 5\r\n"
        "\r\nhello",
        r, body));
    EXPECT_EQ(r.host, "site.test");
    EXPECT_EQ(r.proto, "HTTP/1.1");
    // Repeated fields are kept as separate values in the order they arrived.
    EXPECT_EQ(r.headers.values("X-Twice"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.contentLength, 5);
    EXPECT_EQ(body, "hello");

    Request chunked;
    // Emptied so that "abcde" below can only come from the chunked request, not from the "hello"
    // before it.
    body.clear();
    ASSERT_TRUE(
        parseRequestBytes("POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: dropped\r\n\r\n",
                          chunked, body));
    EXPECT_EQ(chunked.contentLength, -1);  // not known before the end
    // The chunks of 3 and 2 bytes are joined; sizes, the ";ext=1" extension and the trailer leave
    // nothing in the body.
    EXPECT_EQ(body, "abcde");
    EXPECT_FALSE(chunked.headers.has("X-Trailer"));

    Request old;
    ASSERT_TRUE(parseRequestBytes("GET / HTTP/1.0\r\n\r\n", old, body));  // 1.0 needs no Host
    EXPECT_EQ(old.proto, "HTTP/1.0");
    // With neither a length nor chunked coding the body is known to be empty, hence 0 and not the
    // -1 of an unknown length.
    EXPECT_EQ(old.contentLength, 0);
}

// All refusals share one error code, so the message alone tells them apart: a status line to
// answer with, or "truncated request" when the input ends before the blank line or, as with 3
// bytes of a promised 9, before the body does.
TEST(ParseRequestBytes, RefusalsSayWhichAnswer) {
    struct Case {
        const char* name;
        std::string wire;
        const char* message;
    } cases[] = {
        {"no Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
        {"a target of no form", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"a broken escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"another version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "400 Bad Request"},
        {"no end of the header", "GET / HTTP/1.1\r\nHost: x\r\n", "truncated request"},
        {"a body cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc",
         "truncated request"},
    };
    for (const auto& c : cases) {
        Request r;
        std::string body;
        auto st = parseRequestBytes(c.wire, r, body);
        // Must be an ASSERT, since the lines below read error(), which needs a failed result.
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().code, ErrorCode::Invalid) << c.name;
        EXPECT_EQ(st.error().message, c.message) << c.name;
    }
}

}  // namespace
