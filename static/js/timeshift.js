// Pause and rewind of a live MPEG-TS channel. While the channel plays, the stream proxy keeps
// its last minutes on the server ("&window=1" tells which, and keeps them written while this
// page asks); a pause remembers the moment, and playing again continues from it ("&at=").
// The slider shows the window and where the viewer is; "Live" goes back to the live stream.
(function () {
  'use strict';
  var box = document.getElementById('player');
  var bar = document.getElementById('timeshift');
  var video = document.getElementById('iptv-video');
  if (!box || !bar || !video || !box.tarvixPlayFrom) return;
  var range = bar.querySelector('[data-timeshift-range]');
  var pos = bar.querySelector('[data-timeshift-pos]');
  var src = null; // the live address
  var span = null; // {from, to} in server seconds
  var offset = 0; // server clock minus this clock, in ms
  var at = null; // the moment playing, server seconds; null at live
  var atSetAt = 0; // when `at` was last set, this clock
  var pausedAt = null;
  var poller = null;

  function serverNow() { return (Date.now() + offset) / 1000; }
  // The moment on screen: live is the newest second; a rewound stream moves on as it plays.
  function moment() {
    if (at === null) return serverNow();
    return at + (video.paused ? 0 : (Date.now() - atSetAt) / 1000);
  }
  function clockText(s) {
    var behind = Math.max(0, Math.round(serverNow() - s));
    if (at === null || behind < 3) return 'Live';
    var m = Math.floor(behind / 60);
    var r = behind % 60;
    return '\u2212' + m + ':' + (r < 10 ? '0' : '') + r;
  }
  function show() {
    if (!span) return;
    bar.hidden = false;
    range.min = String(span.from);
    range.max = String(Math.floor(serverNow()));
    if (document.activeElement !== range) range.value = String(Math.floor(moment()));
    pos.textContent = clockText(moment());
    bar.setAttribute('data-timeshift-at', at === null ? 'live' : String(Math.floor(at)));
  }
  function poll() {
    if (!src) return;
    fetch(src + '&window=1', { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (w) {
        if (!w) return;
        offset = w.now * 1000 - Date.now();
        if (w.from) span = { from: w.from, to: w.to };
        show();
      })
      .catch(function () {});
  }
  function playAt(s) {
    if (!src) return;
    if (span && s < span.from) s = span.from;
    if (s >= serverNow() - 2) return goLive();
    at = Math.floor(s);
    atSetAt = Date.now();
    box.tarvixPlayFrom(src + '&at=' + at);
    show();
  }
  function goLive() {
    at = null;
    box.tarvixPlayFrom(src);
    show();
  }

  box.addEventListener('tarvix:live-ts', function (e) {
    if (src === e.detail.src) return;
    src = e.detail.src;
    at = null;
    poll();
    if (poller) clearInterval(poller);
    poller = setInterval(poll, 5000);
  });
  setInterval(show, 1000);
  video.addEventListener('pause', function () {
    if (!src) return;
    pausedAt = moment();
    if (at !== null) at = pausedAt;
  });
  video.addEventListener('play', function () {
    if (pausedAt === null) return;
    var s = pausedAt;
    pausedAt = null;
    if (serverNow() - s > 2) playAt(s);
  });
  range.addEventListener('change', function () { playAt(Number(range.value)); });
  bar.querySelector('[data-timeshift-back]').addEventListener('click', function () {
    playAt(moment() - 30);
  });
  bar.querySelector('[data-timeshift-live]').addEventListener('click', goLive);
})();
