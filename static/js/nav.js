// Arrow-key navigation for keyboards and TV remotes: an arrow moves focus to the nearest link or
// button in that direction, judged by where things are on screen, so grids, shelves and menus
// all work without per-page code. Players keep their own arrow keys; in a form field Left and
// Right move the caret while Up and Down leave the field (a remote has no other way out of it).
(function () {
  "use strict";

  var FOCUSABLE = "a[href], button:not([disabled]), input:not([type=hidden]), select, [tabindex='0']";
  var KEEP_ARROWS = /^(VIDEO|AUDIO|IFRAME)$/;
  var FIELDS = /^(INPUT|TEXTAREA|SELECT)$/;
  var DIRS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  // Back keys of TV browsers (webOS, Tizen) besides Escape-less remotes.
  var BACK_KEYS = { 461: true, 10009: true };

  function visible(el) {
    if (el.closest("[inert], [hidden]")) {
      return false;
    }
    var r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  }

  function centre(r) {
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }

  // The candidate ahead of `from` in direction d that is closest, weighting sideways distance
  // more so that "down" prefers the card below over one diagonally nearer.
  function nearest(from, d) {
    var a = centre(from.getBoundingClientRect());
    var best = null;
    var bestScore = Infinity;
    document.querySelectorAll(FOCUSABLE).forEach(function (el) {
      if (el === from || !visible(el)) {
        return;
      }
      var b = centre(el.getBoundingClientRect());
      var along = (b.x - a.x) * d[0] + (b.y - a.y) * d[1];
      if (along <= 1) {
        return;
      }
      var across = Math.abs((b.x - a.x) * d[1]) + Math.abs((b.y - a.y) * d[0]);
      var score = along + across * 2;
      if (score < bestScore) {
        bestScore = score;
        best = el;
      }
    });
    return best;
  }

  // Whether an arrow key moves focus out of a form field. Left and Right stay with the caret
  // (and a range slider); Up and Down leave, except inside a text area whose caret can still
  // move to another line.
  function leavesField(field, key) {
    if (key === "ArrowLeft" || key === "ArrowRight") {
      return false;
    }
    if (field.tagName !== "TEXTAREA") {
      return true;
    }
    var value = field.value;
    var caret = field.selectionStart;
    if (caret === null || caret !== field.selectionEnd) {
      return false;
    }
    if (key === "ArrowUp") {
      return value.lastIndexOf("\n", caret - 1) < 0;
    }
    return value.indexOf("\n", caret) < 0;
  }

  document.addEventListener("keydown", function (e) {
    // A key a player or page script already took (player-keys.js, zapping) is not navigation.
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) {
      return;
    }
    if (BACK_KEYS[e.keyCode]) {
      history.back();
      e.preventDefault();
      return;
    }
    var d = DIRS[e.key];
    var from = document.activeElement;
    if (!d || (from && KEEP_ARROWS.test(from.tagName))) {
      return;
    }
    if (from && FIELDS.test(from.tagName) && !leavesField(from, e.key)) {
      return;
    }
    if (!from || from === document.body) {
      var first = document.querySelector("main " + FOCUSABLE.split(",")[0]);
      if (first) {
        first.focus();
        e.preventDefault();
      }
      return;
    }
    var next = nearest(from, d);
    if (next) {
      next.focus();
      next.scrollIntoView({ block: "nearest", inline: "nearest" });
      e.preventDefault();
    }
  });

  // A poster or tile picture that fails to load is hidden, so the title on the tile's colour
  // behind it shows instead of the browser's broken-image mark.
  function markBroken(img) {
    img.classList.add("broken");
  }
  document.addEventListener("error", function (e) {
    if (e.target && e.target.tagName === "IMG") {
      markBroken(e.target);
    }
  }, true);
  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("img").forEach(function (img) {
      if (img.complete && img.naturalWidth === 0 && img.getAttribute("src")) {
        markBroken(img);
      }
    });
  });

  // A sign-in carried in the address (TV browsers without cookies) must survive a theme switch.
  document.addEventListener("DOMContentLoaded", function () {
    var sid = new URLSearchParams(location.search).get("sid");
    if (!sid) {
      return;
    }
    document.querySelectorAll("a[href^='/theme?']").forEach(function (a) {
      var url = new URL(a.getAttribute("href"), location.href);
      url.searchParams.set("sid", sid);
      a.setAttribute("href", url.pathname + url.search);
    });
  });
})();
