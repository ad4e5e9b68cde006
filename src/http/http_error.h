// Errors as answers: the one place where an Error that a handler returns becomes the response
// (status, content type, words).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

class Request;
class ResponseWriter;

// The HTTP status that answers an error of this code.
int httpStatusFor(ErrorCode code);

// What the visitor gets for an error: the status, the body's type and the body; a redirect
// (Redirect) has a location and no body of its own.
struct ErrorAnswer {
    int status = 500;
    std::string contentType;
    std::string body;
    std::string location;
};
ErrorAnswer errorAnswer(const Error& e);

// Writes the answer of `e`, which is not a Redirect (that needs the request). Headers the handler
// set before are kept.
void writeError(ResponseWriter& w, const Error& e);
// Writes the answer of `e`. Headers the handler set before it failed (Allow, Tus-Resumable,
// Connection) are kept; nothing of the body must have been written.
void answerError(const Request& r, ResponseWriter& w, const Error& e);

// Answers the error of a failed `st`; does nothing when it succeeded (the handler answered).
void answerStatus(const Request& r, ResponseWriter& w, const Status& st);

// A failed read of the request body as an answer: TooLarge past the route's limit, else Invalid,
// in the reader's words.
Error bodyError(const Error& e);
// Reads the form (query and body) of a form handler, or fails with bodyError(); a malformed body
// is refused with `malformed` where the route has words of its own.
[[nodiscard]] Status readForm(const Request& r, std::string_view malformed = {});

// Errors whose words several handlers share.
// 500 "500 internal server error": a page that could not be rendered.
Error renderFailed();
// 404 "404 page not found".
Error pageNotFound();
// 303 to `target` (a local path) instead of what was asked: a form that is not posted goes back.
Error seeOther(std::string target);
// 303 to the sign-in page.
Error signInNeeded();
// A store that refused a write: 503 "Could not save: " and the error's message. Nobody is told
// "saved" about a record that is not there.
Error saveFailed(const Error& e);
// A store that could not be read: 503 "Could not read: " and the error's message, never an answer
// that reads as "signed out" or "not found".
Error readFailed(const Error& e);
