// Saved playlists: stable channel ids across re-imports, the built-in public playlist and the
// one-time refresh of downloaded playlists after start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/address_guard.h"
#include "http/context.h"
#include "store/records.h"

class HttpClient;

class IPTVStore;

// The id (and source) of the built-in public playlist.
inline constexpr const char* kPublicPlaylistID = "tarvix-public";

// Gives each channel the id a stored channel with the same URL had (the later of two wins),
// else a fresh 10-character id, and sets PlaylistID.
void assignIPTVChannelIDs(const std::vector<IPTVChannel>& stored, std::vector<IPTVChannel>& fresh,
                          const std::string& playlistID);

// A public-playlist channel's id: "pub-" and the tvg id lower-cased, each character other than
// a-z and 0-9 (each invalid UTF-8 byte too) written as one "-"; 8 random hex digits when the
// tvg id is empty.
std::string publicChannelID(const std::string& tvgID);

// Loads static/iptv/public.m3u (from the working directory, else the share folder) as the
// playlist "tarvix-public"; nothing in desktop mode or when the file has no channels.
void seedPublicIPTV(IPTVStore& db);

// Downloads every saved http(s) playlist again, one after another, keeping the stored channels
// of any that fails; `onGuide` is called with each known guide URL. Cancelling `ctx` ends the
// refresh within about a second. Downloads pass the address guard `upstreams`.
void refreshSavedIPTV(const HttpClient& client, IPTVStore& db, const AddressPolicy& upstreams,
                      const std::function<void(const std::string&)>& onGuide,
                      const Context& ctx = Context::background());
