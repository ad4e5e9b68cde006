// The IPTV channel player. It asks the stream proxy what the channel serves (probe), then plays
// HLS with hls.js (or natively where the browser can), MPEG-TS and FLV with mpegts.js and files
// natively, all through the proxy. When the stream fails (unreachable, an error status, a broken
// playlist, or nothing playing for 10 seconds) it asks /iptv/alt for the same channel in another
// playlist and switches to it. Arrow keys, Page Up/Down and a remote's channel keys zap to the
// neighbouring channels; each zap loads the channel's own source again. Now and next are
// refreshed from /iptv/epg.json.
(function () {
  'use strict';

  var box = document.getElementById('player');
  var video = document.getElementById('iptv-video');
  if (!box || !video) return;

  var STALL_MS = 10000;
  var channelID = box.getAttribute('data-ch') || '';
  var note = document.getElementById('player-note');
  var engine = null; // the running hls.js or mpegts.js player
  var attempt = 0; // counts sources played, so that late events of an old one are ignored
  var tried = {}; // sources already tried on this page
  var alternatives = null; // the backup list, fetched once
  var failing = false;
  var nativeAttempt = 0; // the attempt that gave the video element a source of its own
  var lastTime = -1;
  var lastMove = Date.now();
  var tracker = null; // the playback quality report of the current source
  var heading = document.querySelector('h1');
  var channelName = heading ? heading.textContent : '';

  function report(hls) {
    if (!window.TarvixPlayback) return;
    tracker = window.TarvixPlayback.track(video, {
      kind: 'channel', id: box.getAttribute('data-source') || channelID, name: channelName, hls: hls,
    });
  }

  function say(text) {
    if (!note) return;
    note.textContent = text;
    note.hidden = !text;
  }

  function stopEngine() {
    window.TarvixEngines.stop(engine);
    engine = null;
  }

  function playNative(n, src) {
    nativeAttempt = n;
    report(null);
    video.src = src;
    startPlayback();
  }

  function clearVideo() {
    nativeAttempt = 0;
    if (video.getAttribute('src')) {
      video.removeAttribute('src');
      video.load();
    }
  }

  function startPlayback() {
    var p = video.play();
    if (p && p.catch) {
      p.catch(function () {
        // Browsers refuse sound without a gesture: start muted, the controls bring it back.
        video.muted = true;
        video.play().catch(function () {});
      });
    }
  }

  // Called by every failure of the current source; `n` is the attempt it belongs to.
  function fail(n, why) {
    if (n !== attempt || failing) return;
    failing = true;
    if (tracker) tracker.end('error', why || 'stream');
    stopEngine();
    clearVideo();
    nextBackup().then(function (alt) {
      failing = false;
      if (!alt) {
        say('This channel is not playing right now.');
        return;
      }
      say('Switched to a backup source' + (alt.playlist ? ' (' + alt.playlist + ')' : ''));
      box.setAttribute('data-source', alt.id);
      play(alt.src);
    });
  }

  function nextBackup() {
    var list = alternatives
      ? Promise.resolve(alternatives)
      : fetch('/iptv/alt?ch=' + encodeURIComponent(channelID), { cache: 'no-store' })
        .then(function (r) { return r.ok ? r.json() : { alternatives: [] }; })
        .then(function (doc) { alternatives = doc.alternatives || []; return alternatives; })
        .catch(function () { alternatives = []; return alternatives; });
    return list.then(function (alts) {
      for (var i = 0; i < alts.length; i++) {
        if (!tried[alts[i].src]) return alts[i];
      }
      return null;
    });
  }

  function play(src) {
    var n = ++attempt;
    tried[src] = true;
    stopEngine();
    clearVideo();
    lastTime = -1;
    lastMove = Date.now();
    var absolute = new URL(src, location.href).href;
    fetch(src + '&probe=1', { cache: 'no-store' })
      .then(function (r) {
        if (!r.ok) throw new Error('probe ' + r.status);
        return r.json();
      })
      .then(function (probe) {
        if (n !== attempt) return;
        var type = probe && probe.type;
        box.setAttribute('data-type', type || '');
        if (type === 'ts' || type === 'flv') return playMpegts(n, absolute, type);
        if (type === 'file') return playNative(n, src);
        return playHls(n, src);
      })
      .catch(function () { fail(n, 'probe'); });
  }

  function playHls(n, src) {
    if (!window.MediaSource && video.canPlayType('application/vnd.apple.mpegurl')) {
      return playNative(n, src);
    }
    return window.TarvixEngines.hls().then(function (Hls) {
      if (n !== attempt) return;
      if (!Hls) return playNative(n, src);
      engine = window.TarvixEngines.startHls(Hls, video, src,
        { liveDurationInfinity: true, manifestLoadingMaxRetry: 1, levelLoadingMaxRetry: 2, fragLoadingMaxRetry: 2 },
        {
          ready: startPlayback,
          fatal: function (data) { fail(n, 'hls:' + data.type + ':' + data.details); },
        });
      report(engine);
      // A live HLS channel is kept as MPEG-TS too: it can be paused and rewound (timeshift.js).
      var told = false;
      engine.on(Hls.Events.LEVEL_LOADED, function (_, data) {
        if (told || n !== attempt || !data || !data.details || !data.details.live) return;
        told = true;
        box.dispatchEvent(new CustomEvent('tarvix:live-ts',
          { detail: { src: new URL(src, location.href).href } }));
      });
    });
  }

  function playMpegts(n, url, type) {
    return window.TarvixEngines.mpegts().then(function (lib) {
      if (n !== attempt) return;
      if (!lib) return playNative(n, url);
      engine = window.TarvixEngines.startMpegts(lib, video,
        { type: type === 'flv' ? 'flv' : 'mpegts', isLive: true, url: url },
        { enableWorker: false, lazyLoad: false },
        function (type, detail) { fail(n, 'mpegts:' + type + ':' + detail); });
      report(null);
      startPlayback();
      // A live MPEG-TS stream can be paused and rewound (timeshift.js) from its window.
      if (type === 'ts' && url.indexOf('&at=') < 0) {
        box.dispatchEvent(new CustomEvent('tarvix:live-ts', { detail: { src: url } }));
      }
    });
  }

  // Plays a moment of the channel's time-shift window ("…&at=<unix seconds>", MPEG-TS whatever
  // the channel serves), or the channel live again.
  box.tarvixPlayFrom = function (url) {
    if (url.indexOf('&at=') < 0) return play(url); // live again, in the channel's own form
    var n = ++attempt;
    stopEngine();
    clearVideo();
    lastTime = -1;
    lastMove = Date.now();
    return playMpegts(n, new URL(url, location.href).href, 'ts');
  };

  // A live MPEG-TS or FLV stream has no end: one that ends has stopped at its source.
  video.addEventListener('ended', function () {
    var type = box.getAttribute('data-type');
    if (type === 'ts' || type === 'flv') fail(attempt, 'ended');
  });

  video.addEventListener('error', function () {
    if (nativeAttempt && nativeAttempt === attempt) fail(attempt, 'media:' + (video.error ? video.error.code : 0));
  });

  // A source that shows nothing new for 10 seconds while it should be playing has failed.
  setInterval(function () {
    if (failing || video.ended) return;
    if (video.currentTime !== lastTime) {
      lastTime = video.currentTime;
      lastMove = Date.now();
      if (video.currentTime > 0) box.setAttribute('data-playing', '1');
      return;
    }
    var waitingToStart = video.currentTime === 0;
    if ((waitingToStart || !video.paused) && Date.now() - lastMove >= STALL_MS) fail(attempt, 'stalled');
  }, 1000);

  // Zapping: the neighbours in the channel list beside the player.
  function zap(step) {
    var links = Array.prototype.slice.call(document.querySelectorAll('#zap a.channel'));
    if (!links.length) return;
    var at = links.findIndex(function (a) { return a.getAttribute('data-id') === channelID; });
    var next = links[((at < 0 ? 0 : at) + step + links.length) % links.length];
    if (next && next.getAttribute('data-id') !== channelID) location.href = next.href;
  }

  // Page Up/Down and a remote's channel keys always zap; Up and Down zap while nothing else has
  // the focus (or the player has it), and otherwise move the focus as on every page. Registered
  // on the window's capture phase, ahead of the site's arrow-key navigation.
  window.addEventListener('keydown', function (e) {
    var t = document.activeElement;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    var k = e.key;
    var step = 0;
    // 427 and 428: the channel keys of TV browsers that give no key name.
    if (k === 'PageUp' || k === 'ChannelUp' || k === 'MediaTrackPrevious' || e.keyCode === 427) step = -1;
    else if (k === 'PageDown' || k === 'ChannelDown' || k === 'MediaTrackNext' || e.keyCode === 428) step = 1;
    else if (k === 'ArrowUp' || k === 'ArrowDown') {
      var watching = !t || t === document.body || t === document.documentElement || box.contains(t);
      if (!watching) return;
      step = k === 'ArrowUp' ? -1 : 1;
    }
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    zap(step);
  }, true);

  // Now and next, refreshed every minute.
  var epg = document.getElementById('epg');
  function showEPG(doc) {
    if (!epg || !doc) return;
    epg.textContent = '';
    [['now', 'epg-now', 'Now'], ['next', 'epg-next', 'Next']].forEach(function (f) {
      var s = doc[f[0]];
      if (!s) return;
      var div = document.createElement('div');
      div.className = f[1];
      div.setAttribute('data-title', s.title || '');
      if (f[0] === 'now') {
        div.setAttribute('data-next', s.next || '');
        div.setAttribute('data-progress', String(s.progress || 0));
      }
      var label = document.createElement('span');
      label.className = 'epg-label';
      label.textContent = f[2];
      var title = document.createElement('span');
      title.className = 'epg-title';
      title.textContent = s.title || '';
      var when = document.createElement('span');
      when.className = 'epg-when';
      when.textContent = s.when || '';
      div.append(label, ' ', title, ' ', when);
      if (f[0] === 'now') {
        var bar = document.createElement('span');
        bar.className = 'epg-bar';
        var fill = document.createElement('span');
        fill.style.width = (s.progress || 0) + '%';
        bar.appendChild(fill);
        div.appendChild(bar);
      }
      epg.appendChild(div);
    });
  }
  function refreshEPG() {
    fetch('/iptv/epg.json?ch=' + encodeURIComponent(channelID), { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(showEPG)
      .catch(function () {});
  }
  setInterval(refreshEPG, 60000);

  var kind = box.getAttribute('data-kind');
  var src = box.getAttribute('data-src');
  if (kind === 'youtube' || kind === 'twitch' || kind === 'youtube-pl' || kind === 'rtmp' || kind === 'rtsp') {
    say('This channel cannot play in the browser.');
    return;
  }
  if (src) play(src);
})();
