#include "web/guide.h"

#include "web/page.h"

void handleGuide(App& app, const Request& r, ResponseWriter& w, const Visitor& visitor) {
    page p = base(app, r, visitor, "Tarvix Cinema guide", "guide");
    // Only the meta description is the guide's own; the structured data keeps the site-wide
    // description base() built, which describes the product rather than this page.
    p.Desc =
        "How to set up Tarvix: your video library, IPTV playlists, watch together and storage, "
        "with one player for TV, phone and desktop.";
    p.GuideFor = guideEdition(r);
    render(w, app, "guide.html", p);
}
