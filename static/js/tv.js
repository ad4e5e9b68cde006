// TV screens: puts focus where a remote can start from, runs the full-screen player's controls
// (play/pause, previous/next, full screen, media and channel keys of remotes), moves focus onto
// a shelf picked in the rail, remembers the Cinema backdrop picked on the plates page and gives
// the game page its full-screen button.
(function () {
  "use strict";

  var PLATE_KEY = "tarvix-plate";

  function store(key, value) {
    try {
      if (value === undefined) {
        return localStorage.getItem(key) || "";
      }
      localStorage.setItem(key, value);
    } catch (e) {
      // Private windows and some TV browsers have no storage: the choice lasts the page.
    }
    return value || "";
  }

  function fullscreen(el) {
    if (document.fullscreenElement) {
      document.exitFullscreen();
    } else if (el.requestFullscreen) {
      el.requestFullscreen().catch(function () {});
    }
  }

  // A remote needs a focused element to start from; a pointer does not care.
  function focusStart() {
    if (document.activeElement && document.activeElement !== document.body) {
      return;
    }
    var first = document.querySelector(
      "main .button.play, main .tv-toggle, main .card, main .door, main .game, main .plate");
    if (first) {
      first.focus({ preventScroll: true });
    }
  }

  function setupPlayer(stage) {
    var bar = document.getElementById("tv-bar");
    var toggle = document.getElementById("tv-toggle");
    var video = stage.querySelector("video");
    var hideTimer = 0;

    // The shelves' rail, header and footer sit under the full-screen stage: keep them out of reach of
    // the arrow keys and of Tab.
    document.querySelectorAll(".site-header, .site-footer, .skip-link, .tv-rail").forEach(function (el) {
      el.inert = true;
    });

    function showBar() {
      stage.classList.remove("idle");
      clearTimeout(hideTimer);
      hideTimer = setTimeout(function () {
        if (video && !video.paused) {
          stage.classList.add("idle");
        }
      }, 4000);
    }

    function playPause() {
      if (!video || video.hidden) {
        return;
      }
      if (video.paused) {
        video.play().catch(function () {});
      } else {
        video.pause();
      }
    }

    function go(rel) {
      var a = stage.querySelector("a[rel='" + rel + "']");
      if (a) {
        location.href = a.href;
      }
    }

    if (video) {
      var label = function () {
        if (toggle) {
          toggle.textContent = video.paused ? "Play" : "Pause";
        }
        showBar();
      };
      video.addEventListener("play", label);
      video.addEventListener("pause", label);
      video.addEventListener("click", playPause);
    }
    if (toggle) {
      toggle.addEventListener("click", playPause);
    }
    var fs = document.getElementById("tv-fullscreen");
    if (fs) {
      fs.addEventListener("click", function () { fullscreen(stage); });
    }
    ["mousemove", "pointerdown", "keydown"].forEach(function (t) {
      document.addEventListener(t, showBar, { passive: true });
    });
    document.addEventListener("keydown", function (e) {
      if (e.defaultPrevented) {
        return; // player-keys.js took it
      }
      switch (e.key) {
        case "MediaPlayPause":
        case "MediaPlay":
        case "MediaPause":
        case "k":
          playPause();
          break;
        case "MediaTrackNext":
        case "ChannelUp":
        case "n":
          go("next");
          break;
        case "MediaTrackPrevious":
        case "ChannelDown":
        case "p":
          go("prev");
          break;
        case "f":
          fullscreen(stage);
          break;
        default:
          return;
      }
      e.preventDefault();
    });
    showBar();
  }

  // The rail's shelf entries move the remote's focus onto the shelf's first card, not only the
  // page's scroll position, so the next arrow walks along that shelf.
  function setupRail() {
    document.querySelectorAll(".tv-rail a[data-rail]").forEach(function (a) {
      var shelf = document.querySelector("main [data-shelf='" + a.dataset.rail + "']");
      if (a.dataset.rail === "home" && location.pathname === "/tv") {
        a.setAttribute("aria-current", "page");
      }
      if (!shelf) {
        return;
      }
      a.addEventListener("click", function (e) {
        var card = shelf.querySelector(".card");
        e.preventDefault();
        shelf.scrollIntoView({ block: "start" });
        (card || a).focus({ preventScroll: true });
      });
    });
  }

  function setupPlates() {
    var current = store(PLATE_KEY);
    document.querySelectorAll("button.plate").forEach(function (b) {
      b.setAttribute("aria-pressed", String(b.dataset.plate === current));
      b.addEventListener("click", function () {
        store(PLATE_KEY, b.dataset.plate);
        document.querySelectorAll("button.plate").forEach(function (o) {
          o.setAttribute("aria-pressed", String(o === b));
        });
      });
    });
  }

  // The code screen: waits on the server until a signed-in phone or computer confirms the code,
  // then goes where the answer says, signed in. An expired code gives way to a fresh one.
  function setupPairing(main) {
    var status = document.getElementById("pair-status");
    var secret = main.dataset.pairWait;
    function say(text) {
      if (status) {
        status.textContent = text;
      }
    }
    function poll() {
      var body = new URLSearchParams();
      body.set("w", secret);
      fetch("/api/pair/wait", { method: "POST", body: body, credentials: "same-origin" })
        .then(function (res) {
          if (res.status === 410) {
            location.reload();
            return null;
          }
          return res.json();
        })
        .then(function (answer) {
          if (!answer) {
            return;
          }
          if (answer.state === "paired") {
            say("Signed in. Opening your library…");
            location.href = answer.next || "/tv";
            return;
          }
          if (answer.retry_ms) {
            setTimeout(poll, answer.retry_ms); // the server is not holding waits just now
          } else {
            poll();
          }
        })
        .catch(function () {
          setTimeout(poll, 3000);
        });
    }
    poll();
  }

  document.addEventListener("DOMContentLoaded", function () {
    var pairing = document.querySelector("main[data-pair-wait]");
    if (pairing) {
      setupPairing(pairing);
    }
    var home = document.querySelector("main.cinema-home");
    if (home) {
      home.dataset.plate = store(PLATE_KEY);
    }
    var stage = document.getElementById("tv-stage");
    if (stage) {
      setupPlayer(stage);
    }
    setupRail();
    setupPlates();
    var gfs = document.getElementById("game-fullscreen");
    if (gfs) {
      gfs.addEventListener("click", function () {
        fullscreen(document.getElementById("game-frame"));
      });
    }
    focusStart();
  });
})();
