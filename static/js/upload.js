// Sends the upload form with a progress bar, then says what the server does with the file (on a
// desktop copy: encoding while the request waits, with the time that has passed), and follows
// the server's answer.
(function () {
  'use strict';
  var form = document.getElementById('upload-form');
  if (!form || !window.XMLHttpRequest || !window.FormData) {
    return;
  }
  var box = document.getElementById('upload-status');
  var bar = document.getElementById('upload-progress');
  var text = document.getElementById('upload-text');
  var button = document.getElementById('upload-submit');
  var timer = null;

  function clock(seconds) {
    var m = Math.floor(seconds / 60);
    var s = seconds % 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  // Only a desktop copy encodes while the request waits; elsewhere the server checks the file and
  // saves the title at once.
  var waits = form.dataset.uploadMode === 'wait';

  function encoding() {
    if (!waits) {
      bar.removeAttribute('value');
      box.dataset.state = 'saving';
      text.textContent = 'Uploaded. Checking the file and saving the title\u2026';
      return;
    }
    var started = Date.now();
    bar.removeAttribute('value');
    box.dataset.state = 'encoding';
    var tick = function () {
      var elapsed = Math.floor((Date.now() - started) / 1000);
      text.textContent = 'Uploaded. The server is encoding your video to 720p \u2014 ' +
        clock(elapsed) + ' elapsed. Keep this page open.';
    };
    tick();
    timer = window.setInterval(tick, 1000);
  }

  function failed(message) {
    window.clearInterval(timer);
    box.dataset.state = 'failed';
    text.textContent = message;
    button.disabled = false;
  }

  form.addEventListener('submit', function (event) {
    var file = document.getElementById('file');
    if (!file.files || file.files.length === 0) {
      return; // a link alone: an ordinary submit
    }
    event.preventDefault();
    var xhr = new XMLHttpRequest();
    xhr.open('POST', form.action);
    box.hidden = false;
    box.dataset.state = 'uploading';
    button.disabled = true;
    bar.value = 0;
    text.textContent = 'Uploading\u2026 0%';
    xhr.upload.addEventListener('progress', function (e) {
      if (e.lengthComputable) {
        var pct = Math.floor((e.loaded / e.total) * 100);
        bar.value = pct;
        text.textContent = 'Uploading\u2026 ' + pct + '%';
      }
    });
    xhr.upload.addEventListener('load', encoding);
    xhr.addEventListener('load', function () {
      window.clearInterval(timer);
      var landed = xhr.responseURL || '';
      if (xhr.status === 200 && landed.indexOf('/upload') === -1) {
        window.location.assign(landed);
        return;
      }
      // The form again with the server's message.
      document.open();
      document.write(xhr.responseText);
      document.close();
    });
    xhr.addEventListener('error', function () {
      failed('The upload stopped before it finished. Check the connection and try again.');
    });
    xhr.send(new FormData(form));
  });
})();
