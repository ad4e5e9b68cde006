// Full-screen slideshow: each photo for data-seconds, the music looping, keys and remote control.
// A photo is shown only once it has loaded, and the one after it is loaded meanwhile, so the
// screen never goes blank between photos.
(function () {
  "use strict";
  var root = document.getElementById("slideshow");
  if (!root) { return; }
  var slides = Array.prototype.slice.call(root.querySelectorAll("img.slide"));
  if (!slides.length) { return; }
  var seconds = parseInt(root.getAttribute("data-seconds"), 10);
  if (!(seconds >= 2 && seconds <= 30)) { seconds = 4; }
  var music = root.querySelector("audio.show-music");
  var count = root.querySelector(".show-count");
  var playBtn = root.querySelector('[data-act="play"]');
  var index = 0, playing = true, timer = null;

  function ready(img) {
    if (img.complete && img.naturalWidth > 0) { return Promise.resolve(); }
    if (img.decode) { return img.decode().catch(function () {}); }
    return new Promise(function (done) { img.onload = img.onerror = function () { done(); }; });
  }
  function preload(i) { ready(slides[(i + slides.length) % slides.length]); }

  function show(i) {
    var next = (i + slides.length) % slides.length;
    var img = slides[next];
    ready(img).then(function () {
      slides.forEach(function (s, k) { s.classList.toggle("current", k === next); });
      root.classList.add("ready");
      index = next;
      root.setAttribute("data-index", String(index));
      if (count) { count.textContent = (index + 1) + " / " + slides.length; }
      preload(index + 1);
      schedule();
    });
  }
  function schedule() {
    clearTimeout(timer);
    if (playing) { timer = setTimeout(function () { show(index + 1); }, seconds * 1000); }
  }
  function setPlaying(on) {
    playing = on;
    if (playBtn) {
      playBtn.textContent = on ? "❚❚" : "▶";
      playBtn.setAttribute("aria-label", on ? "Pause" : "Play");
    }
    if (music) {
      if (on) { music.play().catch(function () {}); } else { music.pause(); }
    }
    schedule();
  }
  function fullscreen() {
    if (document.fullscreenElement) { document.exitFullscreen(); }
    else if (root.requestFullscreen) { root.requestFullscreen().catch(function () {}); }
  }
  root.addEventListener("click", function (e) {
    var act = e.target.closest && e.target.closest("[data-act]");
    if (!act) { return; }
    var a = act.getAttribute("data-act");
    if (a === "prev") { show(index - 1); }
    else if (a === "next") { show(index + 1); }
    else if (a === "play") { setPlaying(!playing); }
    else if (a === "full") { fullscreen(); }
  });
  document.addEventListener("keydown", function (e) {
    var k = e.key;
    if (k === "ArrowRight" || k === "MediaTrackNext" || k === "PageDown") { show(index + 1); }
    else if (k === "ArrowLeft" || k === "MediaTrackPrevious" || k === "PageUp") { show(index - 1); }
    else if (k === " " || k === "Enter" || k === "MediaPlayPause") {
      if (e.target.closest && e.target.closest("button")) { return; }
      setPlaying(!playing);
    }
    else if (k === "f" || k === "F") { fullscreen(); }
    else { return; }
    e.preventDefault();
  });
  // Browsers refuse sound before a gesture: the first key or tap starts it.
  function startMusic() { if (music && playing) { music.play().catch(function () {}); } }
  document.addEventListener("pointerdown", startMusic, { once: true });
  document.addEventListener("keydown", startMusic, { once: true });
  root.focus();
  startMusic();
  show(0);
})();
