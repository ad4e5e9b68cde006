// Rendered list pages kept for reuse. A page is a pure function of its template and its page
// record, so a record equal in every field to one rendered moments ago gets the same bytes back
// without building the dictionary again; for a home page of a thousand titles that build is
// almost all of the cost. Records are compared whole (no hashes), so a hit is always exact.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/response.h"
#include "web/page.h"

struct App;

// The record's every field as one byte string (lengths before contents), or nothing when it
// holds a value the memo cannot see into (a Bound field that is set).
std::optional<std::string> pageFingerprint(const std::string& templateName, const page& p);

class PageMemo {
public:
    // Keeps at most `maxBytes` of fingerprints and pages, dropping the least recently used.
    explicit PageMemo(std::size_t maxBytes = 48u << 20);
    PageMemo(const PageMemo&) = delete;
    PageMemo& operator=(const PageMemo&) = delete;
    ~PageMemo();

    // The page rendered before under this fingerprint, or nothing.
    std::shared_ptr<const std::string> find(const std::string& fingerprint);
    void put(std::string fingerprint, std::shared_ptr<const std::string> html);
    std::size_t size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// render() through the process-wide memo.
void renderMemo(ResponseWriter& w, App& app, const std::string& name, const page& p);
