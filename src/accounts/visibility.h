// Who may see a title: public titles everybody; pending and private ones their owner and, in
// operator mode, the super user. Every page that shows or lists titles applies this rule.
#pragma once

#include <optional>

#include "store/document_store.h"

struct App;
class Request;

// Whether the title is public: its status, trimmed and lower-cased, is neither "pending" nor
// "private". A missing title (null) counts as public.
bool videoPublic(const Video* video);
bool videoPublic(const Video& video);

// Whether the viewer (nothing when signed out) may see the title.
bool canSeeVideo(const std::optional<User>& viewer, const Video* video);
bool canSeeVideo(const std::optional<User>& viewer, const Video& video);
// The same for the account the request is signed in as.
bool canSeeVideo(App& app, const Request& r, const Video* video);
bool canSeeVideo(App& app, const Request& r, const Video& video);
