/*
 * Turns an Error into an HTTP answer. errorAnswer maps the code to a status and fills in either a
 * redirect location or a plain text body; answerStatus passes failures to answerError, which sends
 * the redirect itself or leaves the text to writeError. Since these set headers and a status, they
 * must run before the handler has begun its own answer. The small functions at the end build
 * errors whose message becomes the body or the redirect target.
 */
#include "http/http_error.h"

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

int httpStatusFor(ErrorCode code) {
    switch (code) {
        case ErrorCode::NotFound:
            return 404;
        case ErrorCode::Invalid:
            return 400;
        case ErrorCode::Forbidden:
            return 403;
        case ErrorCode::Conflict:
            return 409;
        case ErrorCode::Unavailable:
            return 503;
        case ErrorCode::Internal:
            return 500;
        case ErrorCode::Redirect:
            // 303 makes the browser fetch the target with GET, even after a POST.
            return 303;
        case ErrorCode::Unauthorized:
            return 401;
        case ErrorCode::MethodNotAllowed:
            return 405;
        case ErrorCode::Precondition:
            return 412;
        case ErrorCode::TooLarge:
            return 413;
        case ErrorCode::UnsupportedType:
            return 415;
        case ErrorCode::Busy:
            return 423;
        case ErrorCode::TooManyRequests:
            return 429;
        case ErrorCode::BadGateway:
            return 502;
    }
    // Reached only by a value outside the listed codes.
    return 500;
}

ErrorAnswer errorAnswer(const Error& e) {
    ErrorAnswer a;
    a.status = httpStatusFor(e.code);
    if (e.code == ErrorCode::Redirect) {
        // For Redirect the message is the target, not text to show. A location that is not empty
        // is also how answerError recognises a redirect.
        a.location = e.message.empty() ? "/login" : e.message;
        return a;
    }
    a.contentType = "text/plain; charset=utf-8";
    a.body = e.message + "\n";
    return a;
}

void answerError(const Request& r, ResponseWriter& w, const Error& e) {
    ErrorAnswer a = errorAnswer(e);
    if (!a.location.empty()) {
        redirect(w, r, a.location, a.status);
        return;
    }
    writeError(w, e);
}

void writeError(ResponseWriter& w, const Error& e) {
    ErrorAnswer a = errorAnswer(e);
    Headers& h = w.header();
    // A length the handler set for its intended body would not match the error text.
    h.del("Content-Length");
    h.set("Content-Type", a.contentType);
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(a.status);
    w.write(a.body);
}

void answerStatus(const Request& r, ResponseWriter& w, const Status& st) {
    if (!st) {
        answerError(r, w, st.error());
    }
}

// Rebuilds the error with one of two codes, 413 for an oversized body and 400 for any other
// failure, and keeps the message.
Error bodyError(const Error& e) {
    return Error{isBodyTooLarge(e) ? ErrorCode::TooLarge : ErrorCode::Invalid, e.message};
}

Status readForm(const Request& r, std::string_view malformed) {
    auto parsed = r.parseForm();
    if (parsed) {
        return {};
    }
    Error e = bodyError(parsed.error());
    // The caller's wording replaces only the 400 message; an oversized body keeps the text that
    // says so.
    if (e.code == ErrorCode::Invalid && !malformed.empty()) {
        e.message = std::string(malformed);
    }
    return fail(std::move(e));
}

Error renderFailed() { return Error{ErrorCode::Internal, "500 internal server error"}; }

Error pageNotFound() { return Error{ErrorCode::NotFound, "404 page not found"}; }

Error seeOther(std::string target) { return Error{ErrorCode::Redirect, std::move(target)}; }

Error signInNeeded() { return seeOther("/login"); }

Error saveFailed(const Error& e) {
    return Error{ErrorCode::Unavailable, "Could not save: " + e.message};
}

Error readFailed(const Error& e) {
    return Error{ErrorCode::Unavailable, "Could not read: " + e.message};
}
