// The administration pages: the dashboard with moderation (/admin, /admin/review,
// /admin/delete) and the analytics page (/admin/analytics).
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

struct App;

// A shared IPTV stream being watched, for the dashboard.
struct IPTVWatched {
    std::string Label;  // host and path of the stream
    int64_t Viewers = 0;
};
BOOST_DESCRIBE_STRUCT(IPTVWatched, (), (Label, Viewers))

// The dashboard counters.
struct AdminStats {
    int64_t Videos = 0;  // titles that are not pending
    int64_t Users = 0;
    int64_t Live = 0;
    int64_t Shows = 0;
    std::string Store;
    int64_t Pending = 0;
    // Live IPTV use: shared streams watched, their viewers, upstream transfers of the proxy
    // open (the saving is viewers minus upstreams).
    int64_t IPTVChannels = 0;
    int64_t IPTVViewers = 0;
    int64_t IPTVUpstreams = 0;
    std::vector<IPTVWatched> IPTVWatching;
};
BOOST_DESCRIBE_STRUCT(AdminStats, (),
                      (Videos, Users, Live, Shows, Store, Pending, IPTVChannels, IPTVViewers,
                       IPTVUpstreams, IPTVWatching))

// Operator host: the super user's "Admin" page (library, traffic, SEO, Web Vitals, pending
// titles to approve). Elsewhere: the site managers' "Manage" page.
[[nodiscard]] Status handleAdmin(App& app, const Request& r, ResponseWriter& w);
// POST id + action approve|reject (operator host, super user).
[[nodiscard]] Status handleAdminReview(App& app, const Request& r, ResponseWriter& w);
// POST id: removes the title's record; its files stay.
[[nodiscard]] Status handleAdminDelete(App& app, const Request& r, ResponseWriter& w);
// Library summary for members; traffic, SEO and Web Vitals for the super user.
[[nodiscard]] Status handleAnalytics(App& app, const Request& r, ResponseWriter& w);
