// The administration pages: the dashboard with moderation (/admin, /admin/review,
// /admin/delete) and the analytics page (/admin/analytics).
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

#include "http/request.h"
#include "http/response.h"

struct App;

// The dashboard counters.
struct AdminStats {
    int64_t Videos = 0;  // titles that are not pending
    int64_t Users = 0;
    int64_t Live = 0;
    int64_t Shows = 0;
    std::string Store;
    int64_t Pending = 0;
};
BOOST_DESCRIBE_STRUCT(AdminStats, (), (Videos, Users, Live, Shows, Store, Pending))

// Operator host: the super user's "Admin" page (library, traffic, SEO, Web Vitals, pending
// titles to approve). Elsewhere: the site managers' "Manage" page.
void handleAdmin(App& app, const Request& r, ResponseWriter& w);
// POST id + action approve|reject (operator host, super user).
void handleAdminReview(App& app, const Request& r, ResponseWriter& w);
// POST id: removes the title's record; its files stay.
void handleAdminDelete(App& app, const Request& r, ResponseWriter& w);
// Library summary for members; traffic, SEO and Web Vitals for the super user.
void handleAnalytics(App& app, const Request& r, ResponseWriter& w);
