// The watch pages' player: plays the page's watch queue (script#queue) in div#player, one entry
// after another. Files play in the native <video>; HLS through hls.js (engines.js loads it from
// /static/vendor/ only when needed) unless the browser plays it natively; YouTube and
// Twitch through their embeds, which cannot report their end, so the list below the player
// moves on from them. The room named in data-room is passed on to every link the viewer follows
// and to whatever keeps the room in step (window.tarvixPlayer, "tarvix:item" events).
(function () {
  "use strict";


  var box = document.getElementById("player");
  if (!box) {
    return;
  }
  var video = box.querySelector("video");
  var list = document.getElementById("queue-list");
  var room = box.dataset.room || "";
  var queue = readQueue();
  if (!queue.length && video && video.dataset.src) {
    // No queue came with the page: the title alone.
    var own = video.dataset.src;
    queue = [{ id: "", title: document.title, src: own, embed: "", role: "feature",
      kind: /\.m3u8/i.test(own) ? "hls" : "file" }];
  }
  var index = -1;
  var hls = null;

  function readQueue() {
    var el = document.getElementById("queue");
    try {
      var q = JSON.parse((el && el.textContent) || "[]");
      return Array.isArray(q) ? q : [];
    } catch (e) {
      return [];
    }
  }

  function withRoom(href) {
    if (!room) {
      return href;
    }
    var url = new URL(href, location.href);
    if (url.origin !== location.origin) {
      return href;
    }
    url.searchParams.set("room", room);
    return url.pathname + url.search + url.hash;
  }

  // Links to other titles keep the room, so a room follows its members around the library.
  function passRoomOn() {
    if (!room) {
      return;
    }
    document.querySelectorAll("a[href^='/watch/'], a[href^='/tv/watch/']").forEach(function (a) {
      a.setAttribute("href", withRoom(a.getAttribute("href")));
    });
  }

  function clearEmbed() {
    var old = box.querySelector("iframe.player-embed");
    if (old) {
      old.remove();
    }
  }

  function showEmbed(kind, id) {
    clearEmbed();
    stopVideo();
    window.TarvixEngines.embed(box, video, kind, id, "Player");
  }

  function stopVideo() {
    if (hls) {
      hls.destroy();
      hls = null;
    }
    if (video) {
      video.pause();
      video.removeAttribute("src");
      video.load();
    }
  }

  // Quality report of each library title played here (static/js/playback-report.js).
  function report(item, engine) {
    if (window.TarvixPlayback && item.id) {
      window.TarvixPlayback.track(video, { kind: "title", id: item.id, name: item.title,
        hls: engine || null });
    }
  }

  function start() {
    if (box.dataset.hold) {
      return; // the resume offer starts playback where the viewer picks
    }
    var p = video.play();
    if (p && p.catch) {
      // Autoplay with sound may be refused until the viewer interacts: the controls stay.
      p.catch(function () {});
    }
  }

  function playFile(item) {
    report(item);
    video.src = item.src;
    start();
  }

  // HLS through hls.js (whose bandwidth estimate picks among a master playlist's renditions),
  // natively where the browser plays HLS itself; `fallback`, when given, where neither can or the
  // stream fails.
  function playHls(item, url, fallback) {
    var native = video.canPlayType("application/vnd.apple.mpegurl");
    function playNative() {
      if (native) {
        report(item);
        video.src = url;
        start();
      } else if (fallback) {
        fallback();
      }
    }
    window.TarvixEngines.hls().then(function (Hls) {
      if (!Hls) {
        playNative();
        return;
      }
      hls = window.TarvixEngines.startHls(Hls, video, url, {}, {
        ready: start,
        fatal: fallback ? function () {
          stopVideo();
          fallback();
        } : null,
      });
      report(item, hls);
    }, playNative);
  }

  // The adaptive stream of the page's own title (data-hls), played in place of its MP4 once the
  // ladder is ready; the MP4 stays for every other entry and whenever the stream cannot play.
  function adaptiveFor(item) {
    var master = video.dataset.hls;
    return master && item.kind === "file" && item.src === video.dataset.src ? master : "";
  }

  function playSource(item) {
    clearEmbed();
    stopVideo();
    video.hidden = false;
    var master = adaptiveFor(item);
    box.dataset.stream = master ? "adaptive" : item.kind;
    if (master) {
      playHls(item, master, function () {
        box.dataset.stream = "file";
        playFile(item);
      });
      return;
    }
    if (item.kind === "hls") {
      playHls(item, item.src, null);
      return;
    }
    playFile(item);
  }

  function play(i) {
    if (i < 0 || i >= queue.length) {
      return;
    }
    index = i;
    var item = queue[i];
    box.dataset.index = String(i);
    box.dataset.playing = item.kind;
    if (item.kind === "youtube" || item.kind === "youtube-pl" || item.kind === "twitch") {
      showEmbed(item.kind, item.embed);
    } else if (video) {
      playSource(item);
    }
    markCurrent();
    document.dispatchEvent(new CustomEvent("tarvix:item", {
      detail: { index: i, item: item, room: room },
    }));
  }

  function next() {
    if (index + 1 < queue.length) {
      play(index + 1);
    }
  }

  function markCurrent() {
    if (!list) {
      return;
    }
    list.querySelectorAll("li").forEach(function (li, i) {
      li.classList.toggle("current", i === index);
      var b = li.querySelector("button");
      if (i === index) {
        b.setAttribute("aria-current", "true");
      } else {
        b.removeAttribute("aria-current");
      }
    });
  }

  function buildList() {
    if (!list || queue.length < 2) {
      return;
    }
    queue.forEach(function (item, i) {
      var li = document.createElement("li");
      var b = document.createElement("button");
      b.type = "button";
      b.className = "queue-item";
      var n = document.createElement("span");
      n.className = "queue-n";
      n.textContent = String(i + 1);
      var t = document.createElement("span");
      t.className = "queue-title";
      t.textContent = item.title || item.src;
      b.append(n, t);
      b.addEventListener("click", function () { play(i); });
      li.appendChild(b);
      list.appendChild(li);
    });
    list.hidden = false;
    var section = document.getElementById("up-next");
    if (section) {
      section.hidden = false;
    }
  }

  if (video) {
    video.addEventListener("ended", next);
  }
  window.tarvixPlayer = {
    room: room,
    queue: queue,
    video: video,
    play: play,
    next: next,
    index: function () { return index; },
  };
  passRoomOn();
  buildList();

  // The page may already name an embed of its own (a YouTube or Twitch title).
  var kind = box.dataset.kind;
  if ((kind === "youtube" || kind === "youtube-pl" || kind === "twitch") && box.dataset.embed &&
      (!queue.length || queue[0].kind !== kind)) {
    showEmbed(kind, box.dataset.embed);
    box.dataset.index = "0";
    index = 0;
    markCurrent();
  } else if (queue.length) {
    play(0);
  }

  // A page in a room keeps in step with the room's other members.
  if (room) {
    var syncScript = document.createElement("script");
    syncScript.src = "/static/js/sync.js";
    document.head.appendChild(syncScript);
  }
})();
