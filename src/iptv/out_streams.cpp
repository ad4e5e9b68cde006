/*
 * Counts the streams open per token and decides whether a request with a token may open one more.
 * openIPTVOutStream finds the token's member, checks the channel against the member's choice and
 * takes a Lease, which holds a place in open_ until it is destroyed. endAll cancels the contexts
 * kept there when a token is renewed.
 */
#include "iptv/out_streams.h"

#include <algorithm>
#include <set>

#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "iptv/out_book.h"
#include "iptv/out_list.h"

// The source loses its owner, so the place is given back once and not by both objects. The owner
// is a plain pointer: the IPTVOutStreams must outlive its leases.
IPTVOutStreams::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

IPTVOutStreams::Lease& IPTVOutStreams::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (owner_) {
            // The place held so far is given back first; overwritten, it would stay counted for
            // good.
            owner_->release(id_);
        }
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

IPTVOutStreams::Lease::~Lease() {
    if (owner_) {
        owner_->release(id_);
    }
}

Result<IPTVOutStreams::Lease> IPTVOutStreams::open(const std::string& tokenHash,
                                                   const std::string& channel, const Context& ctx,
                                                   int max) {
    std::scoped_lock lock(mu_);
    std::set<std::string> playing;
    for (const auto& e : open_) {
        if (e.tokenHash == tokenHash) {
            playing.insert(e.channel);
        }
    }
    // Counts different channels, not streams. With max 2 and a and b playing, a second stream of a
    // is let in and c is refused.
    if (!playing.contains(channel) && static_cast<int>(playing.size()) >= max) {
        return fail(ErrorCode::Unavailable, "all tuners in use");
    }
    Lease lease;
    lease.owner_ = this;
    lease.id_ = ++next_;
    open_.push_back(Entry{lease.id_, tokenHash, channel, ctx});
    return lease;
}

void IPTVOutStreams::endAll(const std::string& tokenHash) {
    // The contexts are copied and cancelled after unlocking: a cancelled stream may drop its lease
    // at once, and release would wait for mu_. The entries stay until their leases go.
    std::vector<Context> ending;
    {
        std::scoped_lock lock(mu_);
        for (const auto& e : open_) {
            if (e.tokenHash == tokenHash) {
                ending.push_back(e.ctx);
            }
        }
    }
    for (const auto& ctx : ending) {
        ctx.cancel();
    }
}

int IPTVOutStreams::channelsOpen(const std::string& tokenHash) {
    std::scoped_lock lock(mu_);
    std::set<std::string> playing;
    for (const auto& e : open_) {
        if (e.tokenHash == tokenHash) {
            playing.insert(e.channel);
        }
    }
    return static_cast<int>(playing.size());
}

void IPTVOutStreams::release(long id) {
    std::scoped_lock lock(mu_);
    // Goes by id, so of two streams of one channel only the closing one leaves and the channel
    // still counts.
    std::erase_if(open_, [id](const Entry& e) { return e.id == id; });
}

Result<IPTVOutStream> openIPTVOutStream(App& app, const Request& r) {
    IPTVOutBook& book = *app.iptvOutBook;
    auto owner = book.memberOf(r.query("t"));
    IPTVStore* db = iptvStore(app);
    if (!owner || !db) {
        return fail(ErrorCode::NotFound, "unknown address");
    }
    const auto& [member, hash] = *owner;
    const std::string channel = r.query("ch");
    // The choice is read anew for each request, so a channel taken out of it can no longer be
    // opened.
    auto chosen = iptvOutChannels(*db, book.items(member));
    auto it = std::find_if(chosen.begin(), chosen.end(),
                           [&](const IPTVChannel& c) { return c.ID == channel; });
    if (it == chosen.end()) {
        return fail(ErrorCode::NotFound, "unknown channel");
    }
    auto lease = app.iptvOutStreams->open(hash, channel, r.ctx, app.settings()->iptvOutMaxChannels);
    if (!lease) {
        return fail(lease.error());
    }
    // A renewal between the look-up and the count would have missed this stream.
    if (!book.current(hash)) {
        // Returning here destroys the lease, which gives the place back.
        return fail(ErrorCode::NotFound, "unknown address");
    }
    return IPTVOutStream{it->URL, std::move(*lease)};
}
