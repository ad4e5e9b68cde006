// The live channel page's player: picks the way to play div#player's data-src by data-kind.
// YouTube and Twitch play in their embeds; HLS (and restreamed RTMP/RTSP sources) through hls.js
// from /static/vendor/ unless the browser plays HLS itself; MPEG-TS through mpegts.js when the
// site carries it, else natively; files in the plain <video>. A restream's playlist appears a few
// seconds after the channel was added, so a stream that is not there yet is asked for again, for
// a bounded time; then the page says that it did not start. An HLS or MPEG-TS address on another
// site that the browser may not read (no CORS headers) is played through the site's stream proxy.
(function () {
  "use strict";

  var RETRY_MS = 2000;
  var PROXY = "/iptv/stream?u=";
  // How long a stream may take to start: a restream's first playlist takes a while to be written.
  var WAIT_MS = 20000;
  var RESTREAM_WAIT_MS = 60000;

  var box = document.getElementById("player");
  if (!box) {
    return;
  }
  var video = box.querySelector("video");
  var status = document.getElementById("live-status");
  var kind = box.dataset.kind || "";
  var src = box.dataset.src || "";
  var engine = null; // the hls.js or mpegts.js player in use
  var retryTimer = 0;
  var heading = document.querySelector("h1");
  var deadline = 0; // when the current wait for the stream gives up; 0 while none is running

  // Starts the playback quality report of this attempt (a stream not there yet is not one).
  function report(hls) {
    if (window.TarvixPlayback) {
      window.TarvixPlayback.track(video, {
        kind: "live", id: video.dataset.live || src, name: heading ? heading.textContent : "", hls: hls,
      });
    }
  }

  function say(text) {
    if (status) {
      status.textContent = text;
      status.hidden = !text;
    }
  }

  function start() {
    var p = video.play();
    if (p && p.catch) {
      p.catch(function () {}); // autoplay refused: the controls stay
    }
  }

  // Whether the address is on another site and not yet asked for through the proxy.
  function crossOrigin() {
    try {
      return new URL(src, location.href).origin !== location.origin;
    } catch (e) {
      return false;
    }
  }

  function giveUp() {
    dropEngine();
    box.dataset.state = "failed";
    say("The stream did not start: its address does not answer with a stream this page can " +
      "play. Check the address, or try again later.");
  }

  function retry(play) {
    clearTimeout(retryTimer);
    // Another site's stream that the browser may not read: the proxy fetches it instead.
    if (crossOrigin()) {
      src = PROXY + encodeURIComponent(new URL(src, location.href).href);
      box.dataset.proxied = "1";
      play();
      return;
    }
    var now = Date.now();
    if (!deadline) {
      deadline = now + (src.indexOf("/livehls/") === 0 ? RESTREAM_WAIT_MS : WAIT_MS);
    }
    if (now >= deadline) {
      giveUp();
      return;
    }
    say("Waiting for the stream…");
    retryTimer = setTimeout(play, RETRY_MS);
  }

  function dropEngine() {
    window.TarvixEngines.stop(engine);
    engine = null;
  }

  function playNative() {
    video.onerror = function () { retry(playNative); };
    report(null);
    video.src = src;
    start();
  }

  function playHls() {
    dropEngine();
    var native = video.canPlayType("application/vnd.apple.mpegurl");
    window.TarvixEngines.hls().then(function (Hls) {
      if (!Hls) {
        if (native) {
          playNative();
        } else {
          say("This browser cannot play HLS.");
        }
        return;
      }
      var hls = window.TarvixEngines.startHls(Hls, video, src,
        { liveSyncDurationCount: 3, lowLatencyMode: false }, {
          ready: function () {
            say("");
            report(hls);
            start();
          },
          fatal: function (data) {
            if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
              hls.recoverMediaError();
              return;
            }
            // Not written yet, or gone for a moment: start over.
            retry(playHls);
          },
        });
      engine = hls;
    }, function () {
      if (native) {
        playNative();
      } else {
        say("The HLS player could not be loaded.");
      }
    });
  }

  function playTs() {
    dropEngine();
    window.TarvixEngines.mpegts().then(function (mpegts) {
      if (!mpegts) {
        playNative();
        return;
      }
      engine = window.TarvixEngines.startMpegts(mpegts, video,
        { type: "mpegts", isLive: true, url: src }, {}, function () { retry(playTs); });
      report(null);
      start();
    }, playNative);
  }

  box.dataset.state = "starting";
  if (kind === "youtube" || kind === "youtube-pl" || kind === "twitch") {
    window.TarvixEngines.embed(box, video, kind, src, "Live player");
  } else if (kind === "rtmp" || kind === "rtsp") {
    if (src.indexOf("/livehls/") === 0) {
      playHls();
    } else {
      // The server could not restream it (no ffmpeg there): browsers cannot play the source.
      video.hidden = true;
      say("This " + kind.toUpperCase() + " source cannot play in the browser: the server " +
        "could not restream it.");
    }
  } else if (kind === "hls") {
    playHls();
  } else if (kind === "ts") {
    playTs();
  } else {
    playNative();
  }
  if (video) {
    video.addEventListener("playing", function () {
      box.dataset.state = "playing";
      deadline = 0;
      say("");
    });
  }
  window.tarvixLive = { video: video, kind: kind, src: src };
})();
