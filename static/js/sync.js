// Watch together: keeps the page's player in step with the other members of its room (the page's
// data-room). Over a WebSocket to /ws/sync when it can, else by polling /api/sync once a second.
// Every play, pause and seek here is sent to the room; every change from elsewhere is followed,
// with the position moved on by the time since it was set, by the server's clock as corrected
// by pings. Where the server has no rooms (the TV-only site) the player plays on alone, quietly.
(function () {
  "use strict";

  var player = window.tarvixPlayer;
  if (!player || !player.room) {
    return;
  }
  var room = player.room;
  var video = player.video;
  var peer = Math.random().toString(36).slice(2, 12);
  var offset = 0;         // server clock minus ours, in ms
  var bestRtt = Infinity; // the ping the offset came from
  var lastAt = 0;         // the newest state seen
  var followed = null;    // the last state followed here: its own events are not sent back
  var ws = null;
  var mode = "connecting";
  var pollTimer = 0;
  var pingTimer = 0;
  var peers = 0;

  function titleID() {
    var m = location.pathname.match(/\/watch\/([^/?#]+)/);
    return m ? decodeURIComponent(m[1]) : location.pathname;
  }

  function serverNow() {
    return Date.now() + offset;
  }

  function q(extra) {
    return "room=" + encodeURIComponent(room) + "&peer=" + encodeURIComponent(peer) + (extra || "");
  }

  function learnClock(t0, t1) {
    var t3 = Date.now();
    var rtt = t3 - t0;
    if (rtt >= 0 && rtt <= bestRtt * 1.5 + 20) {
      bestRtt = Math.min(bestRtt, rtt);
      offset = t1 - (t0 + t3) / 2;
    }
  }

  function current() {
    return {
      video: titleID(),
      t: video ? video.currentTime || 0 : 0,
      playing: video ? !video.paused && !video.ended : false,
      idx: player.index ? Math.max(player.index(), 0) : 0,
      pl: 0,
      peer: peer,
      // The subtitles shown here, a suggestion to the room (static/js/captions.js).
      subs: window.tarvixCaptions ? window.tarvixCaptions.current() || "off" : "",
    };
  }

  function apply(s) {
    if (!s || !s.at || s.at <= lastAt) {
      return;
    }
    lastAt = s.at;
    if (typeof s.peers === "number") {
      peers = s.peers;
    }
    if (s.lead === peer || !s.video) {
      return;
    }
    if (s.subs && window.tarvixCaptions) {
      window.tarvixCaptions.suggest(s.subs === "off" ? "" : s.subs);
    }
    if (s.video !== titleID()) {
      // The room moved on to another title: follow it, keeping the room.
      var base = location.pathname.indexOf("/tv/watch/") === 0 ? "/tv/watch/" : "/watch/";
      location.href = base + encodeURIComponent(s.video) + "?room=" + encodeURIComponent(room);
      return;
    }
    if (player.index && typeof s.idx === "number" && s.idx !== player.index() &&
        s.idx >= 0 && s.idx < player.queue.length) {
      player.play(s.idx);
    }
    if (!video) {
      return;
    }
    var target = s.t + (s.playing ? Math.max(0, serverNow() - s.at) / 1000 : 0);
    followed = { playing: s.playing, t: target, when: Date.now() };
    if (Math.abs((video.currentTime || 0) - target) > 0.4) {
      try {
        video.currentTime = target;
      } catch (e) {
        // Not seekable yet: the next state corrects it.
      }
    }
    if (s.playing && video.paused) {
      var p = video.play();
      if (p && p.catch) {
        p.catch(function () {});
      }
    } else if (!s.playing && !video.paused) {
      video.pause();
    }
  }

  // Whether the player is where the last followed state put it (so this event is its echo).
  function isEcho(s) {
    if (!followed || s.playing !== followed.playing) {
      return false;
    }
    var expected = followed.t + (followed.playing ? (Date.now() - followed.when) / 1000 : 0);
    return Math.abs(s.t - expected) < 0.5;
  }

  function send() {
    var s = current();
    if (isEcho(s)) {
      return;
    }
    followed = null;
    if (mode === "ws" && ws && ws.readyState === 1) {
      ws.send(JSON.stringify(s));
      return;
    }
    if (mode === "poll") {
      fetch("/api/sync?" + q(), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(s),
      }).then(function (r) { return r.ok ? r.json() : null; }).then(function (st) {
        if (st && st.at > lastAt) {
          lastAt = st.at;
        }
      }).catch(function () {});
    }
  }

  // The JSON of a sync answer; a site without rooms answers 404 or sends its pages instead:
  // then the player plays on alone.
  function answer(r) {
    var type = r.headers.get("Content-Type") || "";
    if (r.status === 404 || r.redirected || (r.ok && type.indexOf("application/json") !== 0)) {
      stop();
      return null;
    }
    return r.ok ? r.json() : null;
  }

  function poll() {
    fetch("/api/sync?" + q(), { cache: "no-store" }).then(answer).then(function (s) {
      if (s) {
        peers = s.peers;
        apply(s);
      }
    }).catch(function () {});
  }

  function pingHTTP() {
    var t0 = Date.now();
    fetch("/api/sync?" + q("&ping=1&t0=" + t0), { cache: "no-store" }).then(answer).then(function (p) {
      if (p && p.pong === 1) {
        learnClock(t0, p.t1);
      }
    }).catch(function () {});
  }

  function stop() {
    mode = "off";
    clearInterval(pollTimer);
    clearInterval(pingTimer);
  }

  function startPolling() {
    if (mode === "poll" || mode === "off") {
      return;
    }
    mode = "poll";
    ws = null;
    clearInterval(pingTimer);
    pingHTTP();
    poll();
    pollTimer = setInterval(poll, 1000);
    pingTimer = setInterval(pingHTTP, 15000);
  }

  function pingWS() {
    if (ws && ws.readyState === 1) {
      ws.send(JSON.stringify({ ping: 1, t0: Date.now(), peer: peer }));
    }
  }

  function connect() {
    if (!window.WebSocket) {
      startPolling();
      return;
    }
    var proto = location.protocol === "https:" ? "wss://" : "ws://";
    var sock;
    try {
      sock = new WebSocket(proto + location.host + "/ws/sync?" + q());
    } catch (e) {
      startPolling();
      return;
    }
    ws = sock;
    sock.onopen = function () {
      mode = "ws";
      pingWS();
      pingTimer = setInterval(pingWS, 10000);
    };
    sock.onmessage = function (ev) {
      var m;
      try {
        m = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (m.pong === 1) {
        learnClock(m.t0, m.t1);
      } else if ("video" in m) {
        apply(m);
      }
      if (typeof m.peers === "number") {
        peers = m.peers;
      }
    };
    sock.onclose = function () {
      if (ws === sock) {
        startPolling();
      }
    };
  }

  if (video) {
    ["play", "pause", "seeked"].forEach(function (name) {
      video.addEventListener(name, send);
    });
  }
  // A change of subtitles is news even where the player stands still.
  document.addEventListener("tarvix:captions", function () {
    followed = null;
    send();
  });

  window.tarvixSync = {
    peer: peer,
    mode: function () { return mode; },
    peers: function () { return peers; },
    offset: function () { return offset; },
    // Ends the WebSocket as a broken network would; the page carries on by polling.
    cutSocket: function () {
      if (ws) {
        ws.close();
      }
    },
  };
  connect();
})();
