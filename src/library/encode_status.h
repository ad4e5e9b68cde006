// What pages show of a title's background encode: the line under the player and in "My videos",
// the small JSON answer their script polls, and the prepared rendition standing in for the file
// as sent once it is ready.
#pragma once

#include <boost/describe/class.hpp>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "library/encode_jobs.h"
#include "store/document_store.h"

struct App;

inline constexpr const char* kNotPlayable = "This file could not be prepared for playback";

// One job as a page shows it.
struct EncodeView {
    std::string ID;
    std::string State;   // as in EncodeRecord
    std::string Text;    // the line a person reads
    std::string Reason;  // failed: why
    bool Failed = false;
    bool Active = false;  // still waiting or being prepared
};
BOOST_DESCRIBE_STRUCT(EncodeView, (), (ID, State, Text, Reason, Failed, Active))

EncodeView encodeView(const EncodeRecord& job);
// The view of the title's job, when it has one.
std::optional<EncodeView> encodeViewOf(const App& app, const std::string& id);

// With a ready job, the rendition's MP4 as Src, its poster where the title has none, and its
// length where the title has none. Titles without a ready job are left as they are.
void applyRendition(const App& app, Video& video);

// The queue for site managers (the super user on a public host): GET lists every job, newest
// first; POST with id and action=cancel|retry changes one and comes back.
[[nodiscard]] Status handleAdminEncodes(App& app, const Request& r, ResponseWriter& w);

// GET /api/encodes?ids=a,b: {"a": {"state", "text", "reason", "done"}} for the titles the
// visitor may see that have a job (at most 100 ids).
[[nodiscard]] Status handleEncodeStatus(App& app, const Request& r, ResponseWriter& w);
