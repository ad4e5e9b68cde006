// Playback quality reports: one report per playback, sent to /api/playback when it ends (the
// media's end, a fatal error, the viewer leaving, or the player moving to another source).
//
//   var tracker = TarvixPlayback.track(videoElement, {
//     kind: "title" | "channel" | "live",  // what is playing
//     id: "abc123",                        // the title, channel or live stream id
//     name: "Evening news",                // shown on the quality page
//     hls: hlsInstance                     // optional: an hls.js instance attached to the element
//   });
//   tracker.end("switched");               // optional: end it yourself
//   tracker.end("error", "mpegts:NetworkError");  // or as failed, when the player saw why
//
// Calling track() again for the same element ends the earlier report as "switched". A report
// carries: startup_ms (from the play request to the first frame; null when none was shown),
// stalls and stall_ms (waits for data after the first frame), watched_ms, error ("media:<code>"
// or "hls:<type>:<details>" for fatal errors) and ended.
(function () {
  "use strict";

  var ENDPOINT = "/api/playback";
  var active = typeof WeakMap === "function" ? new WeakMap() : null;

  function now() {
    return window.performance && performance.now ? performance.now() : Date.now();
  }

  function send(report) {
    var body = JSON.stringify(report);
    try {
      if (navigator.sendBeacon &&
          navigator.sendBeacon(ENDPOINT, new Blob([body], { type: "application/json" }))) {
        return;
      }
    } catch (e) {
      // fall through to fetch
    }
    try {
      fetch(ENDPOINT, { method: "POST", body: body, keepalive: true,
        headers: { "Content-Type": "application/json" } }).catch(function () {});
    } catch (e) {
      // nothing more to try
    }
  }

  function track(video, opts) {
    opts = opts || {};
    if (!video || !opts.id) {
      return { end: function () {} };
    }
    if (active && active.has(video)) {
      active.get(video).end("switched");
    }
    var t0 = now();
    var requested = false;    // a play was asked for (or the media started by itself)
    var firstFrame = null;    // ms from the play request to the first frame
    var stalls = 0;
    var stallMS = 0;
    var stallStart = null;
    var watchedMS = 0;
    var playingSince = null;
    var error = "";
    var done = false;

    function stopWatching(at) {
      if (playingSince !== null) {
        watchedMS += at - playingSince;
        playingSince = null;
      }
    }

    var on = {
      play: function () {
        if (!requested && firstFrame === null) {
          t0 = now();
        }
        requested = true;
      },
      playing: function () {
        var at = now();
        requested = true;
        if (firstFrame === null) {
          firstFrame = Math.max(0, at - t0);
        }
        if (stallStart !== null) {
          stallMS += at - stallStart;
          stallStart = null;
        }
        playingSince = at;
      },
      waiting: function () {
        var at = now();
        stopWatching(at);
        if (firstFrame !== null && stallStart === null) {
          stalls += 1;
          stallStart = at;
        }
      },
      pause: function () {
        var at = now();
        stopWatching(at);
        if (stallStart !== null) {
          stallMS += at - stallStart;
          stallStart = null;
        }
      },
      ended: function () { end("ended"); },
      error: function () {
        var code = video.error && video.error.code;
        if (!code) {
          return; // an emptied source, not a failure
        }
        error = "media:" + code;
        end("error");
      },
    };
    Object.keys(on).forEach(function (t) { video.addEventListener(t, on[t]); });
    function onLeave() { end("left"); }
    window.addEventListener("pagehide", onLeave);

    var hls = opts.hls;
    var Hls = window.Hls;
    function onHlsError(event, data) {
      if (data && data.fatal) {
        error = "hls:" + (data.type || "error") + ":" + (data.details || "");
        end("error");
      }
    }
    if (hls && Hls && hls.on) {
      hls.on(Hls.Events.ERROR, onHlsError);
    }

    function end(how, why) {
      if (done) {
        return;
      }
      done = true;
      if (why && !error) {
        error = String(why).slice(0, 120);
      }
      var at = now();
      stopWatching(at);
      if (stallStart !== null) {
        stallMS += at - stallStart;
        stallStart = null;
      }
      Object.keys(on).forEach(function (t) { video.removeEventListener(t, on[t]); });
      window.removeEventListener("pagehide", onLeave);
      if (hls && Hls && hls.off) {
        hls.off(Hls.Events.ERROR, onHlsError);
      }
      if (active && active.get(video) === tracker) {
        active.delete(video);
      }
      // A source that was never asked to play and did not fail has nothing to report.
      if (!requested && !error) {
        return;
      }
      send({
        kind: opts.kind || "title",
        id: String(opts.id),
        name: String(opts.name || "").slice(0, 80),
        startup_ms: firstFrame === null ? null : Math.round(firstFrame),
        stalls: stalls,
        stall_ms: Math.round(stallMS),
        watched_ms: Math.round(watchedMS),
        error: error,
        ended: how,
      });
    }

    var tracker = { end: end };
    if (active) {
      active.set(video, tracker);
    }
    return tracker;
  }

  window.TarvixPlayback = { track: track };
})();
