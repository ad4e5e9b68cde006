// Error values and Result<T>: the one way operations report failure.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

enum class ErrorCode { NotFound, Invalid, Forbidden, Conflict, Unavailable, Internal };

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

// The HTTP status that best answers an error of this code.
int httpStatusFor(ErrorCode code);
