// The stream engines of the players: hls.js and mpegts.js, the site's copies in /static/vendor/,
// each loaded once per page when a player first needs it and set up on a <video>. The IPTV, live
// and watch pages play through window.TarvixEngines:
//   hls()  / mpegts()  the library, or null where it cannot run in this browser (rejected when
//                      the script could not be loaded);
//   startHls(Hls, video, src, config, on)  plays src with hls.js; on.ready() once the playlist
//                      is read, on.fatal(data, hls) on an error hls.js cannot get over itself;
//   startMpegts(lib, video, media, config, onError)  plays a live MPEG-TS or FLV stream;
//   stop(engine)       ends either;
//   embed(box, video, kind, id, title)  shows a YouTube video or playlist or a Twitch channel
//                      ("youtube", "youtube-pl", "twitch") in its own player in place of video.
(function () {
  "use strict";

  var loading = {}; // script address: the promise of its load

  function load(url, name) {
    if (window[name]) {
      return Promise.resolve(window[name]);
    }
    if (!loading[url]) {
      loading[url] = new Promise(function (resolve, reject) {
        var s = document.createElement("script");
        s.src = url;
        s.async = true;
        s.onload = function () { resolve(window[name]); };
        s.onerror = function (e) {
          delete loading[url]; // a later player may try again
          s.remove();
          reject(e);
        };
        document.head.appendChild(s);
      });
    }
    return loading[url];
  }

  function hls() {
    return load("/static/vendor/hls.min.js", "Hls").then(function (Hls) {
      return Hls && Hls.isSupported() ? Hls : null;
    });
  }

  function mpegts() {
    return load("/static/vendor/mpegts.js", "mpegts").then(function (lib) {
      if (!lib || !lib.isSupported()) {
        return null;
      }
      if (lib.LoggingControl) {
        lib.LoggingControl.enableVerbose = false;
        lib.LoggingControl.enableDebug = false;
        lib.LoggingControl.enableInfo = false;
      }
      return lib;
    });
  }

  function startHls(Hls, video, src, config, on) {
    var player = new Hls(config || {});
    player.on(Hls.Events.ERROR, function (_, data) {
      if (data && data.fatal && on.fatal) {
        on.fatal(data, player);
      }
    });
    player.on(Hls.Events.MANIFEST_PARSED, function () {
      if (on.ready) {
        on.ready();
      }
    });
    player.loadSource(src);
    player.attachMedia(video);
    return player;
  }

  function startMpegts(lib, video, media, config, onError) {
    var player = lib.createPlayer(media, config || {});
    player.on(lib.Events.ERROR, onError);
    player.attachMediaElement(video);
    player.load();
    return player;
  }

  function stop(engine) {
    if (!engine) {
      return;
    }
    try {
      if (engine.destroy) {
        engine.destroy();
      } else if (engine.unload) {
        engine.unload();
        engine.detachMediaElement();
      }
    } catch (e) { /* already gone */ }
  }

  function embedURL(kind, id) {
    var e = encodeURIComponent(id);
    if (kind === "youtube") {
      return "https://www.youtube-nocookie.com/embed/" + e + "?autoplay=1&playsinline=1&rel=0";
    }
    if (kind === "youtube-pl") {
      return "https://www.youtube-nocookie.com/embed/videoseries?list=" + e + "&autoplay=1";
    }
    if (kind === "twitch") {
      return "https://player.twitch.tv/?channel=" + e + "&parent=" +
        encodeURIComponent(location.hostname) + "&autoplay=true";
    }
    return "";
  }

  function embed(box, video, kind, id, title) {
    if (video) {
      video.hidden = true;
    }
    var frame = document.createElement("iframe");
    frame.className = "player-embed";
    frame.src = embedURL(kind, id);
    frame.title = title;
    frame.setAttribute("allow", "autoplay; encrypted-media; fullscreen; picture-in-picture");
    frame.setAttribute("allowfullscreen", "");
    frame.setAttribute("referrerpolicy", "strict-origin-when-cross-origin");
    box.appendChild(frame);
    return frame;
  }

  window.TarvixEngines = {
    hls: hls, mpegts: mpegts, startHls: startHls, startMpegts: startMpegts, stop: stop, embed: embed,
  };
})();
