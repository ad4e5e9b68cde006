/*
 * Checks how an Error becomes an HTTP answer, at three levels. errorAnswer turns an error into a
 * status, type, body and location; answerError writes that answer to a ResponseWriter; and the
 * router does the same for a handler that returns a failed Status. The last test covers the step
 * before, where a body that can't be read is turned into an Error by bodyError or readForm.
 */
#include "http/http_error.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "support/recording_writer.h"

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// Every kind a handler may fail with, as the visitor gets it: status, type and words.
TEST(ErrorAnswer, EachKindHasItsStatusTypeAndWords) {
    // Goes through both saveFailed and readFailed, which put their own words before the message:
    // "database gone" becomes "Could not save: database gone", still with status 503.
    const Error unreadable{ErrorCode::Unavailable, "database gone"};
    // The body is the error's message plus a line break, and location is empty. The last two cases
    // are redirects instead: 303 with a location, and neither type nor body.
    struct Case {
        Error error;
        int status;
        const char* contentType;
        const char* body;
        const char* location;
    } cases[] = {
        {pageNotFound(), 404, kText, "404 page not found\n", ""},
        {{ErrorCode::Invalid, "bad form"}, 400, kText, "bad form\n", ""},
        {{ErrorCode::Unauthorized, "sign in"}, 401, kText, "sign in\n", ""},
        {{ErrorCode::Forbidden, "Super user only"}, 403, kText, "Super user only\n", ""},
        {{ErrorCode::MethodNotAllowed, "method"}, 405, kText, "method\n", ""},
        {{ErrorCode::Conflict, "Upload-Offset is not where this upload stands"},
         409,
         kText,
         "Upload-Offset is not where this upload stands\n",
         ""},
        {{ErrorCode::Precondition, "Tus-Resumable 1.0.0 is required"},
         412,
         kText,
         "Tus-Resumable 1.0.0 is required\n",
         ""},
        {{ErrorCode::TooLarge, "too large"}, 413, kText, "too large\n", ""},
        {{ErrorCode::UnsupportedType, "Content-Type must be application/offset+octet-stream"},
         415,
         kText,
         "Content-Type must be application/offset+octet-stream\n",
         ""},
        {{ErrorCode::Busy, "This upload is being written by another request"},
         423,
         kText,
         "This upload is being written by another request\n",
         ""},
        {{ErrorCode::TooManyRequests, "Too many attempts"}, 429, kText, "Too many attempts\n", ""},
        {renderFailed(), 500, kText, "500 internal server error\n", ""},
        {{ErrorCode::BadGateway, "logo unavailable"}, 502, kText, "logo unavailable\n", ""},
        {saveFailed(unreadable), 503, kText, "Could not save: database gone\n", ""},
        {readFailed(unreadable), 503, kText, "Could not read: database gone\n", ""},
        {signInNeeded(), 303, "", "", "/login"},
        {seeOther("/my"), 303, "", "", "/my"},
    };
    for (const Case& c : cases) {
        const std::string label = c.error.message;
        ErrorAnswer a = errorAnswer(c.error);
        EXPECT_EQ(a.status, c.status) << label;
        EXPECT_EQ(a.contentType, c.contentType) << label;
        EXPECT_EQ(a.body, c.body) << label;
        EXPECT_EQ(a.location, c.location) << label;

        // What answerError writes is that answer.
        Request r = makeRequest("POST", "/my/thumb");
        RecordingWriter w;
        answerError(r, w, c.error);
        EXPECT_EQ(w.status(), c.status) << label;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << label;
        // For a redirect only the status and Location are compared in what was written; the type,
        // nosniff and body are checked for the plain text answers.
        if (c.location[0] == '\0') {
            EXPECT_EQ(w.sentHeaders().get("Content-Type"), c.contentType) << label;
            EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff") << label;
            EXPECT_EQ(w.body(), c.body) << label;
        }
    }
}

// A handler that returns its error, registered beside the plain ones: the router answers the
// error, keeping the headers the handler set before it failed; a handler that answered itself
// is left alone.
TEST(ErrorAnswer, RouterAnswersTheErrorAStatusHandlerReturns) {
    Router router;
    router.handle("/refuse", [](const Request&, ResponseWriter& w) -> Status {
        // Set before the failure and expected in the 405 below: answering the error must add to
        // the handler's headers, not start from an empty set.
        w.header().set("Allow", "GET, POST");
        return fail(ErrorCode::MethodNotAllowed, "method");
    });
    // The return type has to be written out, as a lambda can't deduce one from "return {}". An
    // empty Status means success, so the router adds nothing to the 200 already written.
    router.handle("/answer", [](const Request&, ResponseWriter& w) -> Status {
        writeText(w, 200, "ok");
        return {};
    });
    // Returns nothing, so handle() has to accept both shapes of handler.
    router.handle("/plain", [](const Request&, ResponseWriter& w) { writeText(w, 200, "plain"); });

    RecordingWriter refused;
    router.serve(makeRequest("GET", "/refuse"), refused);
    EXPECT_EQ(refused.status(), 405);
    EXPECT_EQ(refused.body(), "method\n");
    EXPECT_EQ(refused.sentHeaders().get("Allow"), "GET, POST");

    // writeText ends the text with a line break, so "ok" arrives as "ok\n". An error answer added
    // after it would show as extra text in the body.
    for (const auto& [path, body] :
         {std::pair{"/answer", "ok\n"}, std::pair{"/plain", "plain\n"}}) {
        RecordingWriter w;
        router.serve(makeRequest("GET", path), w);
        EXPECT_EQ(w.status(), 200) << path;
        EXPECT_EQ(w.body(), body) << path;
    }
}

// A body past its limit is TooLarge (413); any other body that cannot be read is Invalid (400),
// in the reader's words unless the route has its own.
TEST(ErrorAnswer, BodyErrorsAreTooLargeOrInvalid) {
    // The code is carried over, not made up here: TooLarge stays TooLarge with the reader's
    // message, and Invalid stays Invalid.
    EXPECT_EQ(bodyError(bodyTooLarge(10)).code, ErrorCode::TooLarge);
    EXPECT_EQ(bodyError(bodyTooLarge(10)).message, bodyTooLarge(10).message);
    EXPECT_EQ(bodyError(Error{ErrorCode::Invalid, "malformed form"}).code, ErrorCode::Invalid);

    // "%zz" is a broken escape, since z is not a hexadecimal digit, so reading this form fails
    // although the body is short.
    Request r = makeRequest("POST", "/api/progress", "a=%zz");
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    auto read = readForm(r, "bad form");
    // An assertion that stops the test, because error() has a meaning only when the read failed.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ErrorCode::Invalid);
    // The route's words replace the reader's; the code is still the one that leads to 400.
    EXPECT_EQ(read.error().message, "bad form");
}

}  // namespace
