// Watch together: keeps the page's player in step with the other members of its room (the page's
// data-room, or the "Watch together" panel's data-party-room on IPTV and live pages). Over a
// WebSocket to /ws/sync when it can, else by polling /api/sync once a second. Every play, pause
// and seek here is sent to the room; every change from elsewhere is followed, with the position
// moved on by the time since it was set, by the server's clock as corrected by pings.
// A member whose player waits for data says so; the others pause ("Waiting for Sam…") until it
// has caught up, then all play on from where it stands. A member that drifts more than 1 s from
// the room plays slightly faster or slower until it is back, and seeks only past 5 s. Live and
// IPTV rooms share play and pause only (their positions differ per viewer) and every member keeps
// to the same distance from its live edge. Where the server has no rooms (the TV-only site) the
// player plays on alone, quietly.
(function () {
  "use strict";

  var panel = document.getElementById("party-panel");
  var player = window.tarvixPlayer || {
    room: panel ? panel.dataset.partyRoom || "" : "",
    video: document.querySelector("#player video"),
  };
  if (!player.room) {
    return;
  }
  var room = player.room;
  var video = player.video;
  var peer = Math.random().toString(36).slice(2, 12);
  var live = /^\/(iptv\/ch|live)\//.test(location.pathname);
  var offset = 0;         // server clock minus ours, in ms
  var bestRtt = Infinity; // the ping the offset came from
  var lastAt = 0;         // the newest state seen
  var room_state = null;  // that state (or this player's own change since)
  var followed = null;    // the last state followed here: its own events are not sent back
  var ws = null;
  var mode = "connecting";
  var pollTimer = 0;
  var pingTimer = 0;
  var peers = 0;
  var members = [];
  var buffering = false;  // this player waits for data and the room was told
  var bufferTimer = 0;
  var held = false;       // paused here while another member buffers
  var catchingUp = false; // the playback rate is ours, not the viewer's

  var DRIFT_RATE = 1;      // s: past this the rate changes
  var DRIFT_SEEK = 5;      // s: past this it seeks
  var SETTLED = 0.25;      // s: close enough to play at the normal rate again
  var LIVE_LAG = 3;        // s behind the live edge every live member keeps to
  var BUFFER_GRACE = 400;  // ms a wait lasts before the room is told (seeks wait briefly too)

  var STORED_NAME = "tarvix.partyName";

  function myName() {
    var field = panel && panel.querySelector("[data-party-you]");
    if (field && field.value.trim()) {
      return field.value.trim().slice(0, 40);
    }
    var user = document.body.dataset.user;
    if (user) {
      return user;
    }
    try {
      var kept = localStorage.getItem(STORED_NAME);
      if (kept) {
        return kept;
      }
    } catch (e) {
      // No storage: a guest name for this visit.
    }
    return "Guest " + peer.slice(0, 4);
  }

  function titleID() {
    var m = location.pathname.match(/\/watch\/([^/?#]+)/);
    return m ? decodeURIComponent(m[1]) : location.pathname;
  }

  function serverNow() {
    return Date.now() + offset;
  }

  function q(extra) {
    return "room=" + encodeURIComponent(room) + "&peer=" + encodeURIComponent(peer) +
      "&name=" + encodeURIComponent(myName()) + "&buffering=" + (buffering ? "1" : "0") + (extra || "");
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
      name: myName(),
      buffering: buffering,
    };
  }

  // Where the room's last state puts the player now.
  function roomTarget() {
    var s = room_state;
    return s.t + (s.playing ? Math.max(0, serverNow() - s.at) / 1000 : 0);
  }

  function waitingFor() {
    return members.filter(function (m) { return m.buffering && m.peer !== peer; });
  }

  function playQuietly() {
    var p = video.play();
    if (p && p.catch) {
      p.catch(function () {});
    }
  }

  function seekTo(t) {
    try {
      video.currentTime = t;
    } catch (e) {
      // Not seekable yet: the next state corrects it.
    }
  }

  function setRate(rate) {
    catchingUp = rate !== 1;
    if (video.playbackRate !== rate) {
      video.playbackRate = rate;
    }
  }

  // Moves the player to the room's state: the position (not on live pages), then play or pause,
  // unless the room waits for a member.
  function follow() {
    var s = room_state;
    if (!video || !s) {
      return;
    }
    var target = roomTarget();
    followed = { playing: s.playing && !held, t: target, when: Date.now() };
    if (!live && Math.abs((video.currentTime || 0) - target) > DRIFT_RATE) {
      seekTo(target);
    }
    if (s.playing && !held && video.paused) {
      playQuietly();
    } else if ((!s.playing || held) && !video.paused) {
      video.pause();
    }
  }

  function apply(s) {
    if (!s || !s.at || s.at <= lastAt) {
      return;
    }
    lastAt = s.at;
    if (typeof s.peers === "number") {
      peers = s.peers;
    }
    if (Array.isArray(s.members)) {
      members = s.members;
    }
    if (!s.video) {
      return;
    }
    room_state = s;
    if (s.lead === peer) {
      holdOrRelease();
      return;
    }
    if (s.subs && window.tarvixCaptions) {
      window.tarvixCaptions.suggest(s.subs === "off" ? "" : s.subs);
    }
    if (s.video !== titleID()) {
      // The room moved on to another title or channel: follow it, keeping the room. A channel
      // is named by its page's path, which must stay on this site.
      var to = (location.pathname.indexOf("/tv/watch/") === 0 ? "/tv/watch/" : "/watch/") +
        encodeURIComponent(s.video);
      if (s.video.charAt(0) === "/") {
        to = /^\/(iptv\/ch|live)\/[^/?#]+$/.test(s.video) ? s.video : "";
      }
      if (to) {
        location.href = to + "?room=" + encodeURIComponent(room);
      }
      return;
    }
    if (player.index && typeof s.idx === "number" && s.idx !== player.index() &&
        s.idx >= 0 && s.idx < player.queue.length) {
      player.play(s.idx);
    }
    held = waitingFor().length > 0 && s.playing;
    follow();
    render();
  }

  // The members changed: pause while the room waits for somebody, play on when it no longer does.
  function holdOrRelease() {
    var hold = !!(room_state && room_state.playing && waitingFor().length);
    if (hold !== held) {
      held = hold;
      follow();
    }
    render();
  }

  function onMembers(list) {
    members = list;
    holdOrRelease();
  }

  // Whether the player is where the last followed state put it (so this event is its echo).
  function isEcho(s) {
    if (!followed || s.playing !== followed.playing) {
      return false;
    }
    var expected = followed.t + (followed.playing ? (Date.now() - followed.when) / 1000 : 0);
    return Math.abs(s.t - expected) < 0.5;
  }

  function post(message) {
    if (mode === "ws" && ws && ws.readyState === 1) {
      ws.send(JSON.stringify(message));
      return;
    }
    if (mode === "poll") {
      var body = "video" in message ? JSON.stringify(message) : null;
      fetch("/api/sync?" + q(), body ? {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: body,
      } : { cache: "no-store" }).then(answer).then(function (st) {
        if (st && body && st.at > lastAt) {
          lastAt = st.at;
          room_state = st;
        } else if (st && !body) {
          apply(st);
        }
      }).catch(function () {});
    }
  }

  function send(ev) {
    if (held || (live && ev && ev.type === "seeked")) {
      return; // the room's own wait, or a live player finding its edge: nothing to tell
    }
    var s = current();
    if (isEcho(s)) {
      return;
    }
    followed = null;
    if (s.video) {
      room_state = { video: s.video, t: s.t, playing: s.playing, at: serverNow(), lead: peer };
    }
    post(s);
  }

  // The name and the buffering flag only.
  function sendNote() {
    post({ peer: peer, name: myName(), buffering: buffering });
  }

  function startedWaiting() {
    clearTimeout(bufferTimer);
    // Only a player that was with a playing room holds the room up: a newcomer still finding
    // the room's position does not.
    var inStep = room_state && room_state.playing && (live || Math.abs(roomTarget() - video.currentTime) < 2);
    bufferTimer = setTimeout(function () {
      if (inStep && !buffering && video.readyState < 3 && !video.paused && !held) {
        buffering = true;
        sendNote();
        render();
      }
    }, BUFFER_GRACE);
  }

  // Data came: the room plays on from where this player stands.
  function gotData() {
    clearTimeout(bufferTimer);
    if (!buffering || video.readyState < 3) {
      return;
    }
    buffering = false;
    if (room_state && room_state.playing && !video.paused) {
      followed = null;
      var s = current();
      room_state = { video: s.video, t: s.t, playing: true, at: serverNow(), lead: peer };
      post(s); // carries buffering: false with the position
    } else {
      sendNote();
    }
    render();
  }

  // Keeps the player with the room without seeking: a little faster while behind, a little slower
  // while ahead; on live pages, at the room's distance from the live edge.
  function keepInStep() {
    if (!video || !room_state || held || buffering || video.paused) {
      if (catchingUp && video) {
        setRate(1);
      }
      return;
    }
    var behind;
    if (live) {
      var r = video.seekable;
      if (!r || !r.length || !isFinite(r.end(r.length - 1))) {
        return;
      }
      var edge = r.end(r.length - 1);
      behind = edge - LIVE_LAG - video.currentTime;
      if (behind > DRIFT_SEEK) {
        seekTo(edge - LIVE_LAG);
        return;
      }
    } else {
      if (!room_state.playing) {
        return;
      }
      behind = roomTarget() - video.currentTime;
      if (Math.abs(behind) > DRIFT_SEEK) {
        followed = { playing: true, t: roomTarget(), when: Date.now() };
        seekTo(roomTarget());
        return;
      }
    }
    if (behind > DRIFT_RATE) {
      setRate(behind > 2 * DRIFT_RATE ? 1.1 : 1.05);
    } else if (behind < -DRIFT_RATE && !live) {
      setRate(0.95);
    } else if (catchingUp && Math.abs(behind) < SETTLED) {
      setRate(1);
    }
  }

  // The panel: who is here, who the room waits for.
  function render() {
    if (!panel) {
      return;
    }
    var list = panel.querySelector("[data-party-members]");
    var status = panel.querySelector("[data-party-status]");
    if (list) {
      var shown = members.slice();
      if (!shown.some(function (m) { return m.peer === peer; })) {
        shown.unshift({ peer: peer, name: myName(), buffering: buffering });
      }
      list.textContent = "";
      shown.forEach(function (m) {
        var li = document.createElement("li");
        li.className = "party-member";
        li.dataset.partyMember = m.peer;
        li.dataset.buffering = m.buffering ? "true" : "false";
        li.textContent = m.name + (m.peer === peer ? " (you)" : "") + (m.buffering ? " · loading" : "");
        list.appendChild(li);
      });
    }
    if (status) {
      var waits = waitingFor();
      var text = "";
      if (held && waits.length) {
        text = "Waiting for " + waits.map(function (m) { return m.name; }).join(" and ") + "…";
      } else if (buffering) {
        text = "Loading: the room waits for you.";
      }
      if (status.textContent !== text) {
        status.textContent = text;
      }
      panel.dataset.partyWaiting = held ? "true" : "false";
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
        onMembers(Array.isArray(s.members) ? s.members : []);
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
      sendNote();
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
      } else if (Array.isArray(m.members)) {
        onMembers(m.members);
      } else if (typeof m.peers === "number") {
        onMembers([]);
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

  function setUpPanel() {
    if (!panel) {
      return;
    }
    var link = panel.querySelector("[data-party-link]");
    var copy = panel.querySelector("[data-party-copy]");
    if (copy && link) {
      copy.addEventListener("click", function () {
        link.select();
        if (navigator.clipboard) {
          navigator.clipboard.writeText(link.value).catch(function () {});
        }
        copy.textContent = "Copied";
      });
    }
    var you = panel.querySelector("[data-party-you]");
    if (you) {
      you.placeholder = myName();
      you.addEventListener("change", function () {
        try {
          localStorage.setItem(STORED_NAME, you.value.trim().slice(0, 40));
        } catch (e) {
          // Kept for this page only.
        }
        sendNote();
        render();
      });
    }
  }

  if (video) {
    ["play", "pause", "seeked"].forEach(function (name) {
      video.addEventListener(name, send);
    });
    video.addEventListener("waiting", startedWaiting);
    ["playing", "canplay", "canplaythrough"].forEach(function (name) {
      video.addEventListener(name, gotData);
    });
    setInterval(keepInStep, 250);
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
    members: function () { return members; },
    held: function () { return held; },
    // Seconds this player is behind the room (negative: ahead); null before the room has a state.
    behind: function () {
      return video && room_state && !live ? roomTarget() - video.currentTime : null;
    },
    // Ends the WebSocket as a broken network would; the page carries on by polling.
    cutSocket: function () {
      if (ws) {
        ws.close();
      }
    },
  };
  setUpPanel();
  render();
  connect();
})();
