// The guide cache: parsed guides kept in memory per URL for 90 minutes, at most one download
// per URL at a time, and the "now"/"next" records shown for a channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "epg/xmltv.h"
#include "http/context.h"
#include "store/records.h"

using GuidePtr = std::shared_ptr<const epgGuide>;

// A cached guide is fresh this long after it was parsed.
inline constexpr std::chrono::minutes kGuideFresh{90};
// Background downloads run on at most this many threads of the cache.
inline constexpr size_t kGuideWorkers = 2;

class HttpClient;

class epgStore {
public:
    // Downloads and parses a guide; cancelling the context ends the download soon.
    using Fetch =
        std::function<std::optional<epgGuide>(const std::string& url, const Context& ctx)>;
    explicit epgStore(Fetch fetch);
    // Guides fetched with fetchXMLTV through `client`, under the address guard useUpstreams()
    // gives.
    explicit epgStore(std::shared_ptr<const HttpClient> client);
    // Stops as stop() does.
    ~epgStore();
    epgStore(const epgStore&) = delete;
    epgStore& operator=(const epgStore&) = delete;

    // The cached guide at once (possibly stale or none); queues a background download when it
    // is missing or stale and none is queued or running.
    GuidePtr peek(const std::string& url);
    // Downloads on this thread when the guide is missing or stale and no download is queued or
    // running; otherwise answers the cached guide at once.
    GuidePtr get(const std::string& url);
    // Queues the download get() would make, for the background workers.
    void prefetch(const std::string& url);

    // The address guard of the default fetch, asked for each download; strict until given.
    void useUpstreams(std::function<AddressPolicy()> upstreams);

    // Cancels the running downloads, drops the queued ones and joins the workers; nothing is
    // downloaded afterwards. Safe to call more than once.
    void stop();

private:
    // Under the lock: the cached guide, and whether the caller should download it now.
    std::pair<GuidePtr, bool> take(const std::string& url);
    GuidePtr finish(const std::string& url, std::optional<epgGuide> got);
    // Takes the download for the workers when take() grants it.
    void enqueue(const std::string& url);
    void work();

    AddressPolicy upstreams();

    Fetch fetch_;
    std::function<AddressPolicy()> upstreams_;  // guarded by mu_
    Context stopCtx_;                           // cancelled by stop()
    std::mutex mu_;
    std::condition_variable wake_;
    std::unordered_map<std::string, GuidePtr> byURL_;  // guarded by mu_
    std::unordered_set<std::string> infl_;             // guarded by mu_: queued or running
    std::deque<std::string> queue_;                    // guarded by mu_
    std::vector<std::thread> workers_;                 // guarded by mu_
    size_t idle_ = 0;                                  // guarded by mu_
    bool stopping_ = false;                            // guarded by mu_
};

// The programmes of a channel: by tvg id (with and without "@SD"/"@HD"), tvg name and name,
// first by id, then by normalised name.
std::vector<epgProg> progsFor(const epgGuide& guide, const IPTVChannel& channel);

struct EPGShow {
    std::string Title, Next, Desc, Category, When, Starts, Ends;
    int Progress = 0;
    int64_t Start = 0;  // Unix seconds: what a recording of the programme names
    std::string Ch{};   // the channel's id, where a page shows the programme of one channel
};

// "9:05 PM" in the server's time zone.
std::string formatEPGTime(EPGTime t);
// "9:00 PM – 10:00 PM"; "" for a zero start.
std::string formatEPGWhen(EPGTime start, EPGTime stop);
// Whole percent of the programme already shown, 0..100.
int epgProgress(EPGTime start, EPGTime stop, EPGTime now);
// The programme on now and the one after it.
std::pair<std::optional<EPGShow>, std::optional<EPGShow>> showsFromProgs(
    const std::vector<epgProg>& progs, EPGTime now);

// JSON object of a show (members title, next, desc, category, when, starts, ends, progress).
std::string epgShowJSON(const EPGShow& s);
