// Reads a request body on the handler's thread: what the event loop read
// before, then from the connection, giving up on a client that sends nothing
// for a while. Internal to the connection layer.
#pragma once

#include <chrono>

#include "http/conn/body_preread.h"
#include "http/conn/connection.h"
#include "http/conn/request_parse.h"
#include "http/request.h"

class ConnBody : public BodyReader {
public:
    // `preRead`, when not null, holds the body or its start as the event loop read it.
    ConnBody(Connection& c, RequestParser& p, PreReadBody* preRead, bool expectContinue,
             std::chrono::milliseconds readTimeout);

    Result<size_t> read(char* buf, size_t n) override;

    // Skips what the handler left unread, up to a limit; false when the
    // connection cannot be reused (so always when the event loop stopped
    // reading at the route's limit: the rest is not read on a worker).
    bool drain();

    // A handler that never read the body of a 100-continue request has not
    // received it: the connection must close rather than read it now.
    bool continuePending() const { return expectContinue_ && !p_.is_done(); }

private:
    // Reads more bytes into the connection buffer; an error when the client
    // closed, failed or sent nothing for the read timeout.
    Status fill();

    Connection& c_;
    RequestParser& p_;
    PreReadBody* preRead_;
    bool expectContinue_;
    std::chrono::milliseconds readTimeout_;
    bool failed_ = false;
};
