// Sends the upload with a progress bar (the file in resumable pieces when the server takes
// them, else the whole form in one request), then says what the server does with the file (on a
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

  function uploading() {
    box.hidden = false;
    box.dataset.state = 'uploading';
    button.disabled = true;
    bar.value = 0;
    text.textContent = 'Uploading\u2026 0%';
  }

  function progress(loaded, total) {
    var pct = Math.floor((loaded / total) * 100);
    bar.value = pct;
    text.textContent = 'Uploading\u2026 ' + pct + '%';
  }

  // The server's page in place of this one: the form again with its message.
  function showPage(html) {
    document.open();
    document.write(html);
    document.close();
  }

  // The whole form in one request.
  function classic() {
    var xhr = new XMLHttpRequest();
    xhr.open('POST', form.action);
    uploading();
    xhr.upload.addEventListener('progress', function (e) {
      if (e.lengthComputable) {
        progress(e.loaded, e.total);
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
      showPage(xhr.responseText);
    });
    xhr.addEventListener('error', function () {
      failed('The upload stopped before it finished. Check the connection and try again.');
    });
    xhr.send(new FormData(form));
  }

  // The file in pieces that survive a cut connection, the fields as the upload's metadata; the
  // classic form when the server does not take it.
  function resumable(file) {
    var metadata = { filename: file.name };
    ['title', 'description', 'category', 'shelf', 'url'].forEach(function (name) {
      var field = form.elements[name];
      if (field && field.value) {
        metadata[name] = field.value;
      }
    });
    var result = '';
    var started = false;
    var upload = new window.tus.Upload(file, {
      endpoint: form.action,
      metadata: metadata,
      retryDelays: [0, 1000, 3000, 5000, 10000, 20000],
      removeFingerprintOnSuccess: true,
      onProgress: function (loaded, total) {
        if (!started) {
          started = true;
          uploading();
        }
        progress(loaded, total);
        if (loaded === total) {
          encoding();
        }
      },
      onAfterResponse: function (req, res) {
        result = res.getHeader('Upload-Result') || result;
      },
      onSuccess: function () {
        window.clearInterval(timer);
        window.location.assign(result || '/my');
      },
      onError: function (err) {
        var res = err && err.originalResponse;
        var body = res ? res.getBody() : '';
        if (body && body.indexOf('<') !== -1) {
          window.clearInterval(timer);
          showPage(body);
          return;
        }
        failed('The upload stopped before it finished. Check the connection and try again.');
      },
    });
    uploading();
    upload.findPreviousUploads().then(function (previous) {
      if (previous.length) {
        upload.resumeFromPreviousUpload(previous[0]);
      }
      upload.start();
    });
  }

  // Whether the server takes resumable uploads (and the page has the client).
  function resumableOffered() {
    if (!window.tus || !window.tus.isSupported || !window.fetch) {
      return Promise.resolve(false);
    }
    return window.fetch(form.action, { method: 'OPTIONS' }).then(function (res) {
      return res.ok && (res.headers.get('Tus-Version') || '').indexOf('1.0.0') !== -1;
    }, function () {
      return false;
    });
  }

  form.addEventListener('submit', function (event) {
    var file = document.getElementById('file');
    if (!file.files || file.files.length === 0) {
      return; // a link alone: an ordinary submit
    }
    event.preventDefault();
    var thumb = document.getElementById('thumb');
    if (thumb && thumb.files && thumb.files.length > 0) {
      classic(); // a poster travels with the form only
      return;
    }
    button.disabled = true;
    resumableOffered().then(function (offered) {
      if (offered) {
        resumable(file.files[0]);
      } else {
        classic();
      }
    });
  });
})();
