// Keeps the lines of background encodes current ([data-encode-id]: "My videos" and the watch
// page) by polling /api/encodes while any of them is still waiting or being prepared. A watch
// page whose title has just become ready loads again to play the 720p stream, unless its video
// is already playing the file as sent.
(function () {
  'use strict';
  var lines = Array.prototype.slice.call(document.querySelectorAll('[data-encode-id]'));
  function active(line) {
    var state = line.dataset.encodeState;
    return state === 'waiting' || state === 'preparing';
  }
  if (!window.fetch || !lines.some(active)) {
    return;
  }
  var ids = lines.map(function (line) { return line.dataset.encodeId; });

  function show(line, job) {
    var was = line.dataset.encodeState;
    line.dataset.encodeState = job.state;
    line.querySelector('.encode-text').textContent = job.text;
    line.querySelector('.encode-reason').textContent = job.reason || '';
    if (job.state === 'ready' && was !== 'ready' && line.hasAttribute('data-encode-reload')) {
      var video = document.querySelector('video');
      if (!video || video.paused) {
        window.location.reload();
      }
    }
  }

  function poll() {
    window.fetch('/api/encodes?ids=' + encodeURIComponent(ids.join(',')),
      { credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) { return res.ok ? res.json() : {}; })
      .then(function (jobs) {
        lines.forEach(function (line) {
          var job = jobs[line.dataset.encodeId];
          if (job) {
            show(line, job);
          }
        });
        if (lines.some(active)) {
          window.setTimeout(poll, 2000);
        }
      })
      .catch(function () { window.setTimeout(poll, 5000); });
  }
  window.setTimeout(poll, 1000);
})();
