// Error values and Result<T>: the one way operations report failure.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

enum class ErrorCode {
    NotFound,
    Invalid,
    Forbidden,
    Conflict,
    Unavailable,
    Internal,
    // Kinds the request handlers answer with, beside the ones above.
    Redirect,      // refused by sending the visitor elsewhere (303): the message is the local path
    Unauthorized,  // no account, or a sign-in that failed, where a page cannot redirect
    MethodNotAllowed,  // the route does not take this method
    Precondition,      // a header the protocol needs is missing
    TooLarge,          // a body past its limit
    UnsupportedType,   // a body of a type the route does not take
    Busy,              // another request holds the resource for now
    TooManyRequests,   // refused for a while after too many attempts
    BadGateway,        // an upstream answered wrongly or not at all
};

struct Error {
    ErrorCode code = ErrorCode::Internal;
    std::string message;

    // Returns an error whose message is "context: message", keeping the code.
    [[nodiscard]] Error wrap(std::string_view context) const {
        return Error{code, std::string(context) + ": " + message};
    }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(ErrorCode code, std::string message) {
    return tl::unexpected<Error>(Error{code, std::move(message)});
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
