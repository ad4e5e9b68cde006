/*
 * Keeps parsed guides per URL and turns a channel's programmes into now and next records and their
 * JSON. Lookups go through take(), which under mu_ decides whether the caller must download and
 * then marks the URL in infl_. That mark has to be cleared again, by finish() after a fetch or by
 * enqueue() and stop() when the work is dropped, or the URL would never be fetched again. get()
 * fetches on the calling thread; peek() and prefetch() leave it to the workers.
 */
#include "epg/guide.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace {

std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

bool fresh(const GuidePtr& g) {
    return g && std::chrono::system_clock::now() - g->fetched <= kGuideFresh;
}

}  // namespace

epgStore::epgStore(Fetch fetch) : fetch_(std::move(fetch)) {}

epgStore::epgStore(std::shared_ptr<const HttpClient> client)
    : epgStore([this, client](const std::string& url, const Context& ctx) {
          return fetchXMLTV(*client, url, upstreams(), ctx);
      }) {}

void epgStore::useUpstreams(std::function<AddressPolicy()> upstreams) {
    std::scoped_lock lock(mu_);
    upstreams_ = std::move(upstreams);
}

AddressPolicy epgStore::upstreams() {
    // The function is copied under mu_ but called after the lock is released, so a slow source, or
    // one that uses the store, can't block it.
    std::function<AddressPolicy()> source;
    {
        std::scoped_lock lock(mu_);
        source = upstreams_;
    }
    return source ? source() : AddressPolicy::strict();
}

epgStore::~epgStore() { stop(); }

void epgStore::stop() {
    std::vector<std::thread> workers;
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
        // Queued URLs lose their infl_ marks together with their places in the queue.
        for (const auto& url : queue_) {
            infl_.erase(url);
        }
        queue_.clear();
        workers.swap(workers_);
    }
    // mu_ must be free from here on: a worker needs it to leave its wait and to store its result
    // in finish(), so joining under the lock would hang.
    stopCtx_.cancel();
    wake_.notify_all();
    for (auto& t : workers) {
        t.join();
    }
}

std::pair<GuidePtr, bool> epgStore::take(const std::string& url) {
    std::scoped_lock lock(mu_);
    GuidePtr cached;
    if (auto it = byURL_.find(url); it != byURL_.end()) {
        cached = it->second;
    }
    // While another download of the URL is queued or running, the caller gets the old guide, or
    // null on the very first load.
    if (stopping_ || fresh(cached) || infl_.contains(url)) {
        return {cached, false};
    }
    infl_.insert(url);
    return {cached, true};
}

GuidePtr epgStore::finish(const std::string& url, std::optional<epgGuide> got) {
    std::scoped_lock lock(mu_);
    infl_.erase(url);
    // A failed download leaves the older guide in place and still stale, so the next lookup tries
    // again. Readers of a replaced guide keep it alive through their own GuidePtr.
    if (got) {
        byURL_[url] = std::make_shared<const epgGuide>(std::move(*got));
    }
    auto it = byURL_.find(url);
    return it == byURL_.end() ? nullptr : it->second;
}

void epgStore::enqueue(const std::string& url) {
    {
        std::scoped_lock lock(mu_);
        if (stopping_) {
            infl_.erase(url);
            return;
        }
        queue_.push_back(url);
        // A thread is added only when none is waiting, so a second worker starts only if a
        // download is queued while the first is busy.
        if (idle_ == 0 && workers_.size() < kGuideWorkers) {
            workers_.emplace_back([this] { work(); });
        }
    }
    wake_.notify_one();
}

void epgStore::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) {
            return;
        }
        std::string url = std::move(queue_.front());
        queue_.pop_front();
        // The fetch runs unlocked so that lookups can go on, and because the default fetch takes
        // mu_ itself in upstreams().
        lock.unlock();
        std::optional<epgGuide> got = fetch_(url, stopCtx_);
        // A fetch cut short by stop() counts as failed, even if it brought part of a guide.
        finish(url, stopCtx_.cancelled() ? std::nullopt : std::move(got));
        lock.lock();
    }
}

GuidePtr epgStore::peek(const std::string& rawURL) {
    std::string url = trimmed(rawURL);
    if (url.empty()) {
        return nullptr;
    }
    auto [cached, download] = take(url);
    if (download) {
        enqueue(url);
    }
    return cached;
}

GuidePtr epgStore::get(const std::string& rawURL) {
    std::string url = trimmed(rawURL);
    if (url.empty()) {
        return nullptr;
    }
    auto [cached, download] = take(url);
    if (!download) {
        return cached;
    }
    return finish(url, fetch_(url, stopCtx_));
}

void epgStore::prefetch(const std::string& rawURL) {
    std::string url = trimmed(rawURL);
    if (url.empty()) {
        return;
    }
    if (take(url).second) {
        enqueue(url);
    }
}

std::vector<epgProg> progsFor(const epgGuide& guide, const IPTVChannel& channel) {
    // A TvgID of "News.us@SD" gives "News.us@SD", "News.us", "News.us@SD" again, then TvgName and
    // Name. Repeats cost a lookup but don't change the result.
    std::vector<std::string> candidates{channel.TvgID};
    for (const char* suffix : {"@SD", "@HD"}) {
        std::string id = channel.TvgID;
        if (id.ends_with(suffix)) {
            id.resize(id.size() - 3);
        }
        candidates.push_back(id);
    }
    candidates.push_back(channel.TvgName);
    candidates.push_back(channel.Name);
    for (const auto& c : candidates) {
        std::string key = trimmed(c);
        if (auto it = guide.byID.find(key);
            !key.empty() && it != guide.byID.end() && !it->second.empty()) {
            return it->second;
        }
    }
    for (const auto& c : candidates) {
        std::string norm = epgNorm(c);
        if (const auto* list = norm.empty() ? nullptr : guide.byNormName(norm);
            list && !list->empty()) {
            return *list;
        }
    }
    return {};
}

std::string formatEPGTime(EPGTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // Five past midnight gives "12:05 AM", and 13:05 gives "1:05 PM".
    int h = tm.tm_hour % 12;
    return std::to_string(h == 0 ? 12 : h) + ":" + (tm.tm_min < 10 ? "0" : "") +
           std::to_string(tm.tm_min) + (tm.tm_hour < 12 ? " AM" : " PM");
}

std::string formatEPGWhen(EPGTime start, EPGTime stop) {
    if (start == EPGTime{}) {
        return "";
    }
    std::string out = formatEPGTime(start);
    if (stop != EPGTime{}) {
        out += " \u2013 " + formatEPGTime(stop);
    }
    return out;
}

int epgProgress(EPGTime start, EPGTime stop, EPGTime now) {
    if (start == EPGTime{} || stop < start || now <= start) {
        return 0;
    }
    if (stop == start) {
        return 100;
    }
    // Multiplying before the integer division keeps the fraction: 45 minutes into an hour gives
    // 75, where dividing first would give 0.
    auto pct = (now - start) * 100 / (stop - start);
    return static_cast<int>(std::min<decltype(pct)>(pct, 100));
}

std::pair<std::optional<EPGShow>, std::optional<EPGShow>> showsFromProgs(
    const std::vector<epgProg>& progs, EPGTime now) {
    auto show = [&](const epgProg& p) {
        return EPGShow{p.Title,
                       "",
                       p.Desc,
                       p.Category,
                       formatEPGWhen(p.Start, p.Stop),
                       formatEPGTime(p.Start),
                       formatEPGTime(p.Stop),
                       epgProgress(p.Start, p.Stop, now),
                       std::chrono::system_clock::to_time_t(p.Start),
                       ""};
    };
    std::optional<EPGShow> cur, next;
    // The first entry that is running or still to come decides, so the list has to be in time
    // order. The stop is exclusive: at 10:00 a 9:00 to 10:00 show is over. In a gap there is a
    // next show but no current one.
    for (size_t i = 0; i < progs.size(); ++i) {
        const epgProg& p = progs[i];
        if (p.Start <= now && now < p.Stop) {
            cur = show(p);
            if (i + 1 < progs.size()) {
                next = show(progs[i + 1]);
            }
            break;
        }
        if (p.Start > now) {
            next = show(p);
            break;
        }
    }
    if (cur && next) {
        cur->Next = next->Title;
    }
    return {cur, next};
}

std::string epgShowJSON(const EPGShow& s) {
    nlohmann::ordered_json j;
    j["title"] = s.Title;
    if (!s.Next.empty()) {
        j["next"] = s.Next;
    }
    if (!s.Desc.empty()) {
        j["desc"] = s.Desc;
    }
    if (!s.Category.empty()) {
        j["category"] = s.Category;
    }
    j["when"] = s.When;
    j["starts"] = s.Starts;
    j["ends"] = s.Ends;
    j["progress"] = s.Progress;
    // Guide text keeps the bytes of its document, which need not be UTF-8; without the replace
    // handler dump() would throw on them.
    return scriptSafeJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
