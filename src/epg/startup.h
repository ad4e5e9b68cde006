// The IPTV work at start-up.
#pragma once

class IPTVStore;

// Seeds the public playlist (before serving), then starts the one-time refresh of saved
// playlists and the prefetch of every saved playlist's guide in the background. Both end at the
// orderly stop, their downloads called off.
void startIPTV(IPTVStore& db);
