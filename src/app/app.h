// The application object: every handler is an operation on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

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
class TimeShift;
class Recordings;

struct App {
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
    // Pause and rewind of live IPTV channels, and recordings from the guide; null when off.
    std::shared_ptr<TimeShift> timeshift;
    std::shared_ptr<Recordings> recordings;
    std::shared_ptr<TemplateSet> tpl;
    std::shared_ptr<JSONDB> db;
};
