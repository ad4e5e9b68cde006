// Player keys on the watch pages: Space or K plays and pauses, Left and Right seek 10 s, Up and
// Down change the volume, F toggles full screen, M mutes and C turns subtitles on and off, with
// the focus anywhere on the page but a form field (Space on a button still presses the button).
// A small overlay names what a key did. On pages driven by a remote (the script tag's
// data-arrows="player": the TV, IPTV and live players) the arrows belong to the site's
// navigation and zapping: Left and Right seek only while the player itself has the focus, and Up
// and Down are never the player's.
(function () {
  "use strict";

  var SEEK_S = 10;
  var VOLUME_STEP = 0.1;
  var OVERLAY_MS = 900;

  var script = document.currentScript;
  var remotePage = script && script.dataset.arrows === "player";
  var box = document.getElementById("player");
  if (!box) {
    return;
  }
  var stage = box.closest(".tv-stage, .player-frame") || box;
  var overlay = null;
  var overlayTimer = 0;

  // The page's video while it is the one playing (not hidden behind an embed).
  function video() {
    var v = box.querySelector("video");
    return v && !v.hidden ? v : null;
  }

  function show(text) {
    if (!overlay) {
      overlay = document.createElement("div");
      overlay.className = "player-osd";
      overlay.setAttribute("role", "status");
      overlay.dataset.playerOsd = "";
      stage.appendChild(overlay);
    }
    overlay.textContent = text;
    overlay.hidden = false;
    clearTimeout(overlayTimer);
    overlayTimer = setTimeout(function () { overlay.hidden = true; }, OVERLAY_MS);
  }

  function inField(el) {
    return !!el && (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable);
  }

  function playPause(v) {
    if (v.paused) {
      var p = v.play();
      if (p && p.catch) {
        p.catch(function () {});
      }
      show("Play");
    } else {
      v.pause();
      show("Pause");
    }
  }

  function seek(v, by) {
    var end = isFinite(v.duration) ? v.duration : Infinity;
    v.currentTime = Math.max(0, Math.min(end, v.currentTime + by));
    show((by < 0 ? "\u2212" : "+") + SEEK_S + " s");
  }

  function volume(v, by) {
    v.muted = false;
    v.volume = Math.round(Math.max(0, Math.min(1, v.volume + by)) * 10) / 10;
    show("Volume " + Math.round(v.volume * 100) + "%");
  }

  function fullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(function () {});
      show("Full screen off");
    } else if (stage.requestFullscreen) {
      stage.requestFullscreen().catch(function () {});
      show("Full screen");
    }
  }

  function mute(v) {
    v.muted = !v.muted;
    show(v.muted ? "Muted" : "Sound on");
  }

  // What the key does here, or null when it is not the player's.
  function action(e, v, focus) {
    // The player has the focus: the video (or its embed) or, on the TV, the stage itself.
    var inPlayer = !!focus && (box.contains(focus) || focus === stage);
    switch (e.key) {
      case " ":
        return focus && focus.tagName === "BUTTON" ? null : function () { playPause(v); };
      case "k":
      case "K":
        return function () { playPause(v); };
      case "ArrowLeft":
      case "ArrowRight":
        if (remotePage && !inPlayer) {
          return null;
        }
        return function () { seek(v, e.key === "ArrowLeft" ? -SEEK_S : SEEK_S); };
      case "ArrowUp":
      case "ArrowDown":
        if (remotePage) {
          return null;
        }
        return function () { volume(v, e.key === "ArrowUp" ? VOLUME_STEP : -VOLUME_STEP); };
      case "f":
      case "F":
        return fullscreen;
      case "m":
      case "M":
        return function () { mute(v); };
      case "c":
      case "C":
        // Subtitles on and off (static/js/captions.js, on pages whose title has any).
        return window.tarvixCaptions ? function () { show(window.tarvixCaptions.toggle()); } : null;
      case "Enter":
        // A remote's OK button on the focused player.
        return remotePage && (focus === box || focus === stage)
          ? function () { playPause(v); } : null;
    }
    return null;
  }

  // The window's capture phase comes before the page's own keys (navigation, the TV bar), which
  // leave alone what was handled here; the zapping keys of the IPTV player are registered ahead
  // of this script and come first.
  window.addEventListener("keydown", function (e) {
    var v = video();
    var focus = document.activeElement;
    if (!v || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || inField(focus)) {
      return;
    }
    var run = action(e, v, focus);
    if (run) {
      e.preventDefault();
      run();
    }
  }, true);
})();
