/*
 * Decodes request body bytes from a connection's buffer into memory and charges what it holds to a
 * budget shared by the event loops. feed() reserves room, decodes into it and gives back the
 * unused part, so between calls the charge equals the size of bytes_. take() copies the bytes out
 * without lowering the charge; clear() or the destructor settles it.
 */
#include "http/conn/body_preread.h"

#include <algorithm>
#include <cstring>

namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kStep = 64 * 1024;  // decoded at most at once
}  // namespace

bool BodyBudget::take(int64_t n) {
    // fetch_add returns the old total, so adding n gives the new one: with a cap of 100 and 90
    // held, 10 more pass and 11 are undone.
    if (held_.fetch_add(n) + n > cap_) {
        held_ -= n;
        return false;
    }
    return true;
}

PreReadBody::~PreReadBody() { clear(); }

void PreReadBody::clear() {
    if (budget_ != nullptr) {
        budget_->give(static_cast<int64_t>(bytes_.size()));
    }
    std::string().swap(bytes_);
    taken_ = 0;
}

PreReadBody::Step PreReadBody::feed(beast::flat_buffer& buffer, RequestParser& p, int64_t limit,
                                    BodyBudget& budget) {
    budget_ = &budget;
    p.eager(true);
    size_t cap = static_cast<size_t>(limit) + 1;  // one byte past the limit shows the excess
    while (!p.is_done() && bytes_.size() < cap) {
        if (buffer.size() == 0) {
            return Step::NeedMore;
        }
        // Decoding never yields more bytes than it takes.
        size_t room = std::min({cap - bytes_.size(), buffer.size(), kStep});
        if (!budget.take(static_cast<int64_t>(room))) {
            return Step::OverBudget;
        }
        size_t old = bytes_.size();
        bytes_.resize(old + room);
        auto& body = p.get().body();
        body.data = bytes_.data() + old;
        body.size = room;
        beast::error_code ec;
        size_t used = p.put(buffer.data(), ec);
        buffer.consume(used);
        size_t got = room - body.size;
        body.data = nullptr;
        // Chunk framing takes up buffer but yields no body, so got may be below room.
        bytes_.resize(old + got);
        budget.give(static_cast<int64_t>(room - got));
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
            ec = {};
        }
        if (ec) {
            return Step::Malformed;
        }
        if (used == 0 && !p.is_done()) {
            return Step::NeedMore;  // a chunk header not yet whole
        }
    }
    return Step::Done;
}

size_t PreReadBody::take(char* buf, size_t n) {
    size_t count = std::min(n, bytes_.size() - taken_);
    std::memcpy(buf, bytes_.data() + taken_, count);
    taken_ += count;
    return count;
}
