// Continue watching: saves a signed-in viewer's position in the title playing (every 10 s while
// it plays, on pause, and when the page is left) to /api/progress, and runs the resume offer
// ("Resume from 12:34" / "Start over") that holds the player until the viewer picks. Where the
// session travels in the address (Cinema mode), the beacons and the row's links carry "sid".
(function () {
  "use strict";

  var ENDPOINT = "/api/progress";
  var EVERY_MS = 10000;
  var sid = new URLSearchParams(location.search).get("sid") || "";

  // The row's links keep the session of a TV that carries it in the address.
  function passSidOn() {
    if (!sid) {
      return;
    }
    document.querySelectorAll("a.resume").forEach(function (a) {
      var url = new URL(a.getAttribute("href"), location.href);
      url.searchParams.set("sid", sid);
      a.setAttribute("href", url.pathname + url.search);
    });
  }

  var box = document.getElementById("player");
  var video = box && box.querySelector("video");
  var signedIn = !!(document.body && document.body.dataset.user);

  function setUpSaving() {
    if (!video || !signedIn) {
      return;
    }
    var current = null;   // the queue item playing, when it is a library title
    var playedMS = 0;     // playing time since the last save
    var lastTick = null;

    function form(item) {
      var f = new URLSearchParams();
      f.set("id", item.id);
      f.set("position", video.currentTime.toFixed(2));
      if (isFinite(video.duration) && video.duration > 0) {
        f.set("duration", video.duration.toFixed(2));
      }
      if (sid) {
        f.set("sid", sid);
      }
      return f;
    }

    function save(leaving) {
      if (!current || !(video.currentTime > 0)) {
        return;
      }
      playedMS = 0;
      var body = form(current);
      if (leaving && navigator.sendBeacon) {
        navigator.sendBeacon(ENDPOINT, body);
        return;
      }
      fetch(ENDPOINT, { method: "POST", body: body, keepalive: true,
        credentials: "same-origin" }).catch(function () {});
    }

    document.addEventListener("tarvix:item", function (e) {
      if (current) {
        save(false);
      }
      var item = e.detail && e.detail.item;
      current = item && item.id && (item.kind === "file" || item.kind === "hls") ? item : null;
      playedMS = 0;
    });
    video.addEventListener("timeupdate", function () {
      var t = Date.now();
      if (lastTick !== null && !video.paused) {
        playedMS += Math.min(t - lastTick, 1000);
      }
      lastTick = t;
      if (playedMS >= EVERY_MS) {
        save(false);
      }
    });
    video.addEventListener("playing", function () { lastTick = Date.now(); });
    video.addEventListener("pause", function () {
      lastTick = null;
      if (!video.ended) {
        save(false);
      }
    });
    video.addEventListener("ended", function () { save(false); });
    window.addEventListener("pagehide", function () { save(true); });
  }

  // The offer: the player waits (data-hold) until one of the two buttons is taken.
  function setUpOffer() {
    var offer = document.getElementById("resume-offer");
    if (!offer || !video) {
      return;
    }
    var at = Number(offer.dataset.resume) || 0;

    function begin(from) {
      offer.hidden = true;
      delete box.dataset.hold;
      var go = function () {
        if (from > 0) {
          video.currentTime = from;
        }
        var p = video.play();
        if (p && p.catch) {
          p.catch(function () {});
        }
      };
      if (video.readyState >= 1) {
        go();
      } else {
        video.addEventListener("loadedmetadata", go, { once: true });
      }
    }

    offer.querySelectorAll("[data-resume-action]").forEach(function (b) {
      b.addEventListener("click", function () {
        begin(b.dataset.resumeAction === "resume" ? at : 0);
      });
    });
    // A viewer who starts the player by hand starts over.
    video.addEventListener("play", function () {
      if (!offer.hidden) {
        offer.hidden = true;
        delete box.dataset.hold;
      }
    });
    var first = offer.querySelector("[data-resume-action='resume']");
    if (first) {
      first.focus({ preventScroll: true });
    }
    window.TarvixProgress = {
      resume: function () { begin(at); },
      restart: function () { begin(0); },
    };
  }

  function init() {
    passSidOn();
    setUpOffer();
  }
  // Saving listens before the player starts its first item (it runs right after this script).
  setUpSaving();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", init);
  } else {
    init();
  }
})();
