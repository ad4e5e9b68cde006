/*
 * Looks up the request's account once and derives both role flags from it, for handlers and page
 * set-up alike.
 */
#include "web/visitor.h"

#include "accounts/roles.h"
#include "accounts/sessions.h"

Visitor visitorFor(App& app, const Request& r) {
    Visitor v;
    v.user = currentUser(app, r);
    v.isAdmin = isAdmin(v.user);
    v.isSuper = isSuper(v.user);
    return v;
}

page base(App& app, const Request& r, std::string title, std::string active) {
    return base(app, r, visitorFor(app, r), std::move(title), std::move(active));
}
