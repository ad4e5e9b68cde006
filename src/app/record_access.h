// The App's live channel, slideshow and IPTV stores, falling back to the document store when
// none was set apart (an App built with only its document, as small tools and fixtures do).
#pragma once

#include "app/app.h"
#include "store/document_store.h"
#include "store/record_stores.h"

inline LiveStore* liveStore(App& app) { return app.live ? app.live.get() : app.db.get(); }
inline ShowStore* showStore(App& app) { return app.shows ? app.shows.get() : app.db.get(); }
inline IPTVStore* iptvStore(App& app) { return app.iptv ? app.iptv.get() : app.db.get(); }
