// Per-route body limits: each kind's limit answered 413 before or while the body is read, the
// body left unread where a route has no use for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "http/router.h"
#include "support/recording_writer.h"

namespace {

struct Seen {
    bool called = false;
    std::string sid;
    Status bodyRead;
};

// Sizes sit on both sides of a limit: a form of 10 MiB passes, one byte more is refused. A new
// Router per case keeps one case's limits from reaching the next.
TEST(BodyLimits, EachKindHasItsLimit) {
    struct Case {
        BodyLimit limit;
        int64_t size;
        // When false, the request's length is set to -1, and 413 has to win even though the
        // handler writes 200 whatever parseForm returned.
        bool announced;  // Content-Length sent (else the length shows only while reading)
        int wantStatus;
    };
    const int64_t MiB = 1 << 20;
    const Case cases[] = {
        {{}, MiB, true, 200},
        {{}, MiB + 1, true, 413},
        {{}, MiB + 1, false, 413},
        {{BodyKind::Form}, 10 * MiB, true, 200},
        {{BodyKind::Form}, 10 * MiB + 1, true, 413},
        {{BodyKind::Form}, 10 * MiB + 1, false, 413},
        {{BodyKind::JSON}, MiB + 1, true, 413},
        {{BodyKind::None}, MiB + 1, true, 413},
        {{BodyKind::Upload}, 3000000, true, 200},
        {{BodyKind::Upload}, 3000001, true, 413},
        {{BodyKind::Form, 80 * MiB}, 20 * MiB, true, 200},  // a route's own limit wins
    };
    for (const Case& c : cases) {
        Router router;
        // The upload limit comes from a callback, so the Upload cases turn on this number.
        router.setUploadLimit([] { return int64_t{3000000}; });  // MAX_UPLOAD_BYTES
        Seen seen;
        router.handle(
            "/r",
            [&](const Request& r, ResponseWriter& w) {
                seen.called = true;
                seen.bodyRead = r.parseForm();
                writeText(w, 200, "ok");
            },
            c.limit);
        // Two bytes go to "a=", so the body is exactly c.size long: 1048577 gives 2 + 1048575. A
        // size under 2 would wrap round in size_t.
        std::string body = "a=" + std::string(static_cast<size_t>(c.size) - 2, 'x');
        Request r = makeRequest("POST", "/r", body);
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        if (!c.announced) {
            r.contentLength = -1;
        }
        RecordingWriter w;
        router.serve(r, w);
        EXPECT_EQ(w.status(), c.wantStatus) << c.size << " kind " << static_cast<int>(c.limit.kind);
        if (c.wantStatus == 413) {
            // rfind with position 0 matches only at the very start, which makes this a prefix
            // check; the number that follows differs by case.
            EXPECT_EQ(w.body().rfind("Request body too large (limit ", 0), 0u) << w.body();
            // Body bytes may still be unread on the connection and would be taken for the next
            // request, so it can't be reused.
            EXPECT_EQ(w.sentHeaders().get("Connection"), "close");
        }
    }
    // No router and so no callback here: the limit is 20 * 2^30 = 21474836480 bytes, too large for
    // a 32-bit int, hence int64_t before the shift.
    EXPECT_EQ(bodyLimitBytes({BodyKind::Upload}), int64_t{20} << 30);
}

// The handler doesn't call parseForm, it just asks formValue for sid. A form body sent by POST
// yields "abc"; with the None kind, or with GET, the same bytes leave it empty.
TEST(BodyLimits, SessionFieldIsReadOnlyWhereTheRouteTakesABody) {
    struct Case {
        BodyKind kind;
        std::string method;
        std::string contentType;
        std::string body;
        std::string wantSid;
    };
    const std::string boundary = "XyZ";
    // The delimiter is "--" plus the boundary named in the Content-Type, and the last one also
    // ends in "--". If XyZ changes here it must change in the cases too.
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n"
        "abc\r\n--XyZ--\r\n";
    const Case cases[] = {
        {BodyKind::Form, "POST", "application/x-www-form-urlencoded", "sid=abc", "abc"},
        {BodyKind::Default, "POST", "application/x-www-form-urlencoded", "sid=abc", "abc"},
        {BodyKind::None, "POST", "application/x-www-form-urlencoded", "sid=abc", ""},
        {BodyKind::Form, "GET", "application/x-www-form-urlencoded", "sid=abc", ""},
        {BodyKind::Form, "POST", "multipart/form-data; boundary=XyZ", multipart, "abc"},
        // An upload streams its parts in the handler; the router leaves the body alone.
        {BodyKind::Upload, "POST", "multipart/form-data; boundary=XyZ", multipart, ""},
    };
    for (const Case& c : cases) {
        Router router;
        std::string sid;
        router.handle("/r", [&](const Request& r, ResponseWriter&) { sid = r.formValue("sid"); },
                      {c.kind});
        Request r = makeRequest(c.method, "/r", c.body);
        r.headers.set("Content-Type", c.contentType);
        RecordingWriter w;
        router.serve(r, w);
        EXPECT_EQ(sid, c.wantSid) << static_cast<int>(c.kind) << " " << c.method << " "
                                  << c.contentType;
    }
}

// One route gets its limit before its handler and one after. Registering a handler without a limit
// argument must not put the default back over a limit set earlier.
TEST(BodyLimits, ASetLimitHoldsWheneverTheHandlerIsRegistered) {
    Router router;
    router.setBodyLimit("/later", {BodyKind::JSON, 100});
    router.handle("/later", [](const Request&, ResponseWriter& w) { writeText(w, 200, "ok"); });
    router.handle("/sooner", [](const Request&, ResponseWriter& w) { writeText(w, 200, "ok"); });
    router.setBodyLimit("/sooner", {BodyKind::None, 100});
    for (const char* path : {"/later", "/sooner"}) {
        EXPECT_EQ(router.limitFor(path).maxBytes, 100) << path;
        Request r = makeRequest("POST", path, std::string(101, 'x'));
        RecordingWriter w;
        router.serve(r, w);
        EXPECT_EQ(w.status(), 413) << path;
        EXPECT_EQ(w.body(), "Request body too large (limit 100 bytes)\n");
    }
    EXPECT_EQ(router.limitFor("/later").kind, BodyKind::JSON);
    EXPECT_EQ(router.limitFor("/sooner").kind, BodyKind::None);
}

// A size that is a whole number of a unit is shown in it: 3 << 10 is 3072, so "3 KiB". 3000001 is
// not a multiple of 1024 and stays in bytes.
TEST(BodyLimits, ByteSizesReadWell) {
    EXPECT_EQ(formatByteSize(int64_t{20} << 30), "20 GiB");
    EXPECT_EQ(formatByteSize(10 << 20), "10 MiB");
    EXPECT_EQ(formatByteSize(3 << 10), "3 KiB");
    EXPECT_EQ(formatByteSize(3000001), "3000001 bytes");
}

}  // namespace
