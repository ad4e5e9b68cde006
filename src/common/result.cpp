/*
 * Translates error codes to HTTP statuses with a switch that has no default, so compilers can warn
 * about an unhandled enumerator.
 */
#include "common/result.h"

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
    }
    // Reached only by a value outside the enumerators.
    return 500;
}
