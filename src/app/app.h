// The application object: every handler is an operation on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/settings.h"

class JSONDB;
class MediaStore;
class UserStore;
class SessionStore;
class LiveStore;
class ShowStore;
class IPTVStore;
class ObjectStore;
class Encoder;
class EncodeJobs;
class TemplateSet;

struct App {
    // The settings now: a handler takes one snapshot (settings()) and works on it to the end.
    std::shared_ptr<LiveSettings> liveSettings = std::make_shared<LiveSettings>(readSettings({}));
    std::shared_ptr<const Settings> settings() const { return liveSettings->current(); }
    // Fixed settings from now on (tests, tools).
    void useSettings(Settings s) { liveSettings = std::make_shared<LiveSettings>(std::move(s)); }

    std::mutex mu;  // guards objects and storeLabel while storage settings change
    std::shared_ptr<MediaStore> media;
    std::shared_ptr<UserStore> users;
    std::shared_ptr<SessionStore> sessions;
    // Live channels, slideshows and saved IPTV playlists: the document store (db) unless the
    // records are kept in a database.
    std::shared_ptr<LiveStore> live;
    std::shared_ptr<ShowStore> shows;
    std::shared_ptr<IPTVStore> iptv;
    std::shared_ptr<ObjectStore> objects;  // guarded by mu
    std::string storeLabel;                // guarded by mu
    std::shared_ptr<Encoder> encode;
    // Background encodes of uploads and the record of failed ones; null without ffmpeg.
    std::shared_ptr<EncodeJobs> encodes;
    std::shared_ptr<TemplateSet> tpl;
    std::shared_ptr<JSONDB> db;
};
