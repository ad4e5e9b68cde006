// A ResponseWriter that records what a handler sent, for handler unit tests.
#pragma once

#include <string>

#include "http/request.h"
#include "http/response.h"

class RecordingWriter : public ResponseWriter {
public:
    Headers& header() override { return headers_; }
    void writeHeader(int status) override {
        if (!wroteHeader_) {
            wroteHeader_ = true;
            status_ = status;
            sent_ = headers_;
        }
    }
    bool write(std::string_view data) override {
        writeHeader(200);
        body_.append(data);
        return true;
    }
    bool flush() override {
        writeHeader(200);
        ++flushes_;
        return true;
    }

    int status() const { return wroteHeader_ ? status_ : 200; }
    const std::string& body() const { return body_; }
    // Headers as they were when the status was sent.
    const Headers& sentHeaders() const { return wroteHeader_ ? sent_ : headers_; }
    int flushes() const { return flushes_; }

private:
    Headers headers_;
    Headers sent_;
    bool wroteHeader_ = false;
    int status_ = 200;
    std::string body_;
    int flushes_ = 0;
};

// A body reader over a fixed string.
class StringBody : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// Builds a request for handler tests: "GET /a/b?x=1".
Request makeRequest(std::string_view method, std::string_view target, std::string body = {});
