/*
 * Decides whether a viewer may see a title: the pointer overloads let null through and forward the
 * rest, and the request overloads supply the signed-in account as the viewer.
 */
#include "accounts/visibility.h"

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "common/strings.h"

bool videoPublic(const Video* video) { return video == nullptr || videoPublic(*video); }

bool videoPublic(const Video& video) {
    std::string status = toLower(trimSpace(video.Status));
    // Any other status, an empty one included, counts as public.
    return status != "pending" && status != "private";
}

bool canSeeVideo(const std::optional<User>& viewer, const Video* video) {
    return video == nullptr || canSeeVideo(viewer, *video);
}

bool canSeeVideo(const std::optional<User>& viewer, const Video& video) {
    if (videoPublic(video)) {
        return true;
    }
    if (!viewer) {
        return false;
    }
    if (isSuper(*viewer)) {
        return true;
    }
    // The first test keeps a title without an owner from matching an empty user name.
    return !video.Owner.empty() && equalsFold(video.Owner, viewer->Username);
}

bool canSeeVideo(App& app, const Request& r, const Video* video) {
    return video == nullptr || canSeeVideo(app, r, *video);
}

bool canSeeVideo(App& app, const Request& r, const Video& video) {
    // Public titles need no session look-up.
    return videoPublic(video) || canSeeVideo(currentUser(app, r), video);
}
