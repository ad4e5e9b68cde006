// The guide cache: parsed guides kept in memory per URL for 90 minutes, at most one download
// per URL at a time, and the "now"/"next" records shown for a channel.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "epg/xmltv.h"
#include "store/document_codec.h"

using GuidePtr = std::shared_ptr<const epgGuide>;

// A cached guide is fresh this long after it was parsed.
inline constexpr std::chrono::minutes kGuideFresh{90};

class epgStore {
public:
    using Fetch = std::function<std::optional<epgGuide>(const std::string& url)>;
    // The fetch defaults to fetchXMLTV with the address guard of the environment.
    explicit epgStore(Fetch fetch = {});

    // The cached guide at once (possibly stale or none); starts a download in the background
    // when it is missing or stale and none is running.
    GuidePtr peek(const std::string& url);
    // Downloads on this thread when the guide is missing or stale and no download is running;
    // otherwise answers the cached guide at once.
    GuidePtr get(const std::string& url);
    // get() in the background.
    void prefetch(const std::string& url);

    // The process's cache.
    static epgStore& shared();

private:
    // Under the lock: the cached guide, and whether the caller should download it now.
    std::pair<GuidePtr, bool> take(const std::string& url);
    GuidePtr finish(const std::string& url, std::optional<epgGuide> got);

    Fetch fetch_;
    std::mutex mu_;
    std::unordered_map<std::string, GuidePtr> byURL_;
    std::unordered_set<std::string> infl_;
};

// The programmes of a channel: by tvg id (with and without "@SD"/"@HD"), tvg name and name,
// first by id, then by normalised name.
std::vector<epgProg> progsFor(const epgGuide& guide, const IPTVChannel& channel);

struct EPGShow {
    std::string Title, Next, Desc, Category, When, Starts, Ends;
    int Progress = 0;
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
