// Browsing on from a room keeps the room: on a page opened with ?room=, every link to another
// page of this site and every search form carries the room on, so that the title picked next
// opens in the same room.
(function () {
  "use strict";

  var room = new URLSearchParams(location.search).get("room");
  if (!room || !room.trim()) {
    return;
  }
  // Files, the programming interface and signing out are no pages a room is followed to.
  var SKIP = /^\/(static|media|api|ws|logout|iptv\/stream)(\/|$)/;

  function keep(a) {
    if (a.getAttribute("href").charAt(0) === "#") {
      return;
    }
    var url;
    try {
      url = new URL(a.getAttribute("href"), location.href);
    } catch (e) {
      return;
    }
    if (url.origin !== location.origin || SKIP.test(url.pathname) || a.hasAttribute("download") ||
        url.searchParams.has("room")) {
      return;
    }
    url.searchParams.set("room", room);
    a.setAttribute("href", url.pathname + url.search + url.hash);
  }

  document.querySelectorAll("a[href]").forEach(keep);
  document.querySelectorAll("form").forEach(function (f) {
    if ((f.getAttribute("method") || "get").toLowerCase() !== "get" || f.elements.room) {
      return;
    }
    var input = document.createElement("input");
    input.type = "hidden";
    input.name = "room";
    input.value = room;
    f.appendChild(input);
  });
})();
