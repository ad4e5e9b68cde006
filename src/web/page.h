// The page record every HTML page is rendered from, the base builder that fills its common
// fields, the search-engine defaults, and render(), which binds a page into a template.
#pragma once

#include <array>
#include <boost/describe/class.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "store/document_store.h"
#include "web/binder.h"
#include "web/templates.h"

struct App;

// What templates may read of the stored records. The account deliberately leaves out Password:
// a field that is not described cannot reach a template, whatever a template asks for.
BOOST_DESCRIBE_STRUCT(User, (), (Username, Name, Role))
BOOST_DESCRIBE_STRUCT(Video, (),
                      (ID, Title, Description, Channel, Category, Duration, Views, Thumb, Src,
                       Shelf, Status, Owner, Created))
BOOST_DESCRIBE_STRUCT(LiveChannel, (),
                      (ID, Title, Description, Playback, Source, Kind, Owner, Created))
BOOST_DESCRIBE_STRUCT(Slideshow, (), (ID, Title, Owner, Slides, Music, Seconds, Created))
BOOST_DESCRIBE_STRUCT(IPTVPlaylist, (), (ID, Name, Source, EPG, Kind, Count, Owner, Created))
BOOST_DESCRIBE_STRUCT(IPTVChannel, (),
                      (ID, PlaylistID, Name, Group, Logo, URL, Kind, TvgID, TvgName))

// The fields every page carries and the shared layout (header, footer) reads. They are kept
// apart from the feature fields so that the layout's include dictionaries, which do not inherit
// from the page's own dictionary, get only these.
struct pageCommon {
    std::string Title;
    std::string Active;   // the active menu entry: "home", "login", "admin", "guide", ...
    std::string Query;    // text echoed into a form (search words, sign-in "next")
    std::string Heading;  // the main heading when it differs from the title
    std::optional<::User> User;
    std::vector<std::string> Categories;
    std::string Error;
    std::string OK;
    std::string StoreLabel;
    std::string Theme;      // the visitor's theme
    std::string SiteTheme;  // the site's default theme
    bool Cinema = false;
    bool Operator = false;
    bool IsAdmin = false;
    bool IsSuper = false;
    std::string Version;
    std::string CinemaHost;
    bool Desktop = false;
    std::string Desc;
    std::string Canonical;
    std::string Robots;
    std::string OGImage;
    SafeScript JSONLD;
    // IPTVAppsView: a member's addresses for other apps. Kept here because the page record's
    // own list is at the describe macro's limit.
    Bound IPTVApps;
    // No account manages the site yet: the next sign-up becomes its administrator. Filled only
    // where a page offers that first step (an empty home page, sign-up).
    bool FirstAccountAdmin = false;
    Bound Confirm;  // ConfirmStep: the question a destructive admin action asks first
    // Subtitles: the title's CaptionTrack list on watch pages, the member's CaptionsOfTitle list
    // on "My videos" (here for the same reason as IPTVApps).
    Bound Captions;
    Bound MyCaptions;
};
BOOST_DESCRIBE_STRUCT(pageCommon, (),
                      (Title, Active, Query, Heading, User, Categories, Error, OK, StoreLabel,
                       Theme, SiteTheme, Cinema, Operator, IsAdmin, IsSuper, Version, CinemaHost,
                       Desktop, Desc, Canonical, Robots, OGImage, JSONLD, IPTVApps,
                       FirstAccountAdmin, Confirm, Captions, MyCaptions))

// Page fields of features beyond the first set, kept in a base of their own: one described record
// holds at most 52 members.
struct pageFeatures {
    Bound Encode;      // EncodeView: the watch page's title's background encode
    Bound MyVideos;    // list of MyVideo: "My videos" with each title's encode
    Bound Upload;      // UploadInfo: what the upload page says happens to a file
    Bound Encodes;     // list of EncodeRow: the queue of background encodes
    Bound Party;       // PartyControls: "Watch together" on a watch page
    Bound Recordings;  // list of RecordingRow: a member's IPTV recordings
    // A watch page's title's adaptive stream (its HLS master playlist), once ready.
    std::string WatchHLS;
};
BOOST_DESCRIBE_STRUCT(pageFeatures, (),
                      (Encode, MyVideos, Upload, Encodes, Party, Recordings, WatchHLS))

// One rendered page. Fields whose records belong to the features built on this layer are Bound:
// the feature assigns its own record (S3Config, AdminStats, EPGShow, ...) and its template reads
// the record's fields as if the field had that type. Fields nobody fills stay empty.
struct page : pageCommon, pageFeatures {
    std::vector<::Video> Videos;
    std::optional<::Video> Video;
    std::vector<::Video> Related;
    bool Register = false;
    Bound S3;       // S3Config being edited
    Bound Presets;  // list of StoragePreset
    Bound Groups;   // list of StorageGroup
    std::string MaskedKey;
    std::vector<LiveChannel> Streams;
    std::optional<LiveChannel> Stream;
    std::vector<Slideshow> Shows;
    std::optional<Slideshow> Show;
    std::optional<::Video> TVNext;
    std::optional<::Video> TVPrev;
    std::vector<::Video> TVMovies;
    std::vector<::Video> TVShows;
    std::string WatchKind;
    std::string EmbedID;
    SafeScript QueueJSON;
    int64_t QA = 0;
    int64_t QB = 0;
    std::string Started;
    std::string CTok;
    std::vector<::User> Users;
    Bound Stats;  // AdminStats
    bool PersonalStore = false;
    Bound Insight;  // Analytics
    std::vector<IPTVPlaylist> IPTVLists;
    std::vector<IPTVPlaylist> IPTVOnDemand;
    std::vector<IPTVChannel> IPTVChannels;
    std::optional<IPTVChannel> IPTVCh;
    std::vector<std::string> IPTVGroups;
    std::optional<IPTVPlaylist> IPTVList;
    Bound EPGNow;   // EPGShow
    Bound EPGNext;  // EPGShow
    Bound EPGByID;  // map: channel id -> EPGShow
    Bound Arcade;
    Bound ArcadeCats;
    std::string ArcadeFilter;
    Bound Game;
    std::string GuideFor;     // set-up guide edition: "tv", "app" or "guest"
    Bound PartyRooms;         // list of PartyRoom
    Bound Traffic;            // PerfSnap
    Bound SEO;                // SEOReport
    Bound Vitals;             // VitalSnap
    Bound Continue;           // list of ContinueItem: the viewer's "Continue watching" row
    Bound Resume;             // ResumeOffer on a watch page
    Bound Pairing;            // PairScreen or PairForm
    Bound Devices;            // list of DeviceRow
    Bound Quality;            // QualitySnap
    std::string ProcessName;  // set on pages showing one process's rings when several serve
    std::string MoreHref;     // the next part of a paged home page
};
BOOST_DESCRIBE_STRUCT(page, (pageCommon, pageFeatures),
                      (Videos, Video, Related, Register, S3, Presets, Groups, MaskedKey, Streams,
                       Stream, Shows, Show, TVNext, TVPrev, TVMovies, TVShows, WatchKind, EmbedID,
                       QueueJSON, QA, QB, Started, CTok, Users, Stats, PersonalStore, Insight,
                       IPTVLists, IPTVOnDemand, IPTVChannels, IPTVCh, IPTVGroups, IPTVList, EPGNow,
                       EPGNext, EPGByID, Arcade, ArcadeCats, ArcadeFilter, Game, GuideFor,
                       PartyRooms, Traffic, SEO, Vitals, Continue, Resume, Pairing, Devices,
                       Quality, ProcessName, MoreHref))

// The site categories, in menu order. Titles may carry others; this list does not restrict them.
inline constexpr std::array<std::string_view, 7> kSiteCategories = {
    "Animation", "Trailers", "Documentary", "Shorts", "Music", "Science", "Open Source"};
std::vector<std::string> siteCategories();

// Who is asking, as the accounts layer resolved it. The page layer does not decide roles itself.
struct Visitor {
    std::optional<::User> user;  // the signed-in account, or nothing
    bool isAdmin = false;        // a site manager or the super user
    bool isSuper = false;
};

// Starts a page: title and active entry from the arguments, the visitor's account and roles, the
// categories, the current store label, theme and site theme, mode flags, version, Cinema host,
// then the search-engine defaults.
page base(App& app, const Request& r, const Visitor& visitor, std::string title,
          std::string active);

// The site's public origin as the visitor reached it ("https://tv.example"), no trailing "/".
// Honours X-Forwarded-Proto and X-Forwarded-Host; a plain request to any host other than
// localhost or 127.x is taken to sit behind a TLS-terminating proxy.
std::string requestOrigin(const Request& r);

// The description pages carry unless they set their own.
std::string defaultSEODesc();

// Fills Canonical, OGImage, Desc, Robots and JSONLD where they are still empty, so it can run
// again after a handler set some of them.
void applyDefaultSEO(page& p, const Request& r);

// The structured data of every page: Organization, WebSite and SoftwareApplication, keys sorted,
// escaped for a <script> element. "[]" if encoding fails.
std::string siteJSONLD(std::string_view origin, const page& p);

// The guide edition asked for with ?for=, else the one that fits this copy.
std::string guideEdition(const Request& r);

// Binds the page into a fresh dictionary with the layout's includes (HEADER, FOOTER) and
// renders the template by name. Exposed for tests; handlers call render().
[[nodiscard]] Result<std::string> renderPage(const TemplateSet& tpl, const std::string& name,
                                             const page& p);

// Answers 200 with the rendered template as "text/html; charset=utf-8", or a plain-text 500
// when rendering fails (nothing has been written at that point).
void render(ResponseWriter& w, App& app, const std::string& name, const page& p);
