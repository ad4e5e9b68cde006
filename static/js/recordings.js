// The recordings list: while a recording is scheduled or running, the page reloads itself
// every 15 seconds so that its state changes without a click.
(function () {
  'use strict';
  var busy = document.querySelector('[data-recording-state="scheduled"], [data-recording-state="recording"]');
  if (!busy) return;
  setTimeout(function () { if (!document.hidden) location.reload(); }, 15000);
})();
