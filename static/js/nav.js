// Arrow-key navigation for keyboards and TV remotes: an arrow moves focus to the nearest link or
// button in that direction, judged by the boxes on screen (the gap between facing edges, and how
// far aside a box lies when it is not in line), so grids, shelves, lists and menus all work
// without per-page code. The footer (the theme buttons) is reached only when nothing of the page
// lies that way, so a walk through the content never lands on a theme. Players keep their own
// arrow keys; in a form field Left and Right move the caret while Up and Down leave the field (a
// remote has no other way out of it). Back, Escape and Backspace go back one screen.
(function () {
  "use strict";

  var FOCUSABLE = "a[href], button:not([disabled]), input:not([type=hidden]), select, [tabindex='0']";
  var KEEP_ARROWS = /^(VIDEO|AUDIO|IFRAME)$/;
  var FIELDS = /^(INPUT|TEXTAREA|SELECT)$/;
  var DIRS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  // Back keys of TV browsers (webOS, Tizen) besides Escape and Backspace.
  var BACK_KEYS = { 461: true, 10009: true };
  var BACK_NAMES = { Escape: true, Backspace: true, BrowserBack: true, GoBack: true };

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

  // How b lies from a in direction d: ahead (its centre beyond a's), how far (the gap between
  // facing edges, 0 when they touch or overlap, as a focused card that grows does) and how far
  // aside (0 when the two share a row or column).
  function placement(a, b, d) {
    var ca = centre(a);
    var cb = centre(b);
    var horizontal = d[0] !== 0;
    var ahead = horizontal ? (cb.x - ca.x) * d[0] > 1 : (cb.y - ca.y) * d[1] > 1;
    var gap = horizontal ? (d[0] > 0 ? b.left - a.right : a.left - b.right)
      : (d[1] > 0 ? b.top - a.bottom : a.top - b.bottom);
    var aside = horizontal
      ? Math.max(0, Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom))
      : Math.max(0, Math.max(a.left, b.left) - Math.min(a.right, b.right));
    var offset = horizontal ? Math.abs(cb.y - ca.y) : Math.abs(cb.x - ca.x);
    return { ahead: ahead, score: Math.max(0, gap) + aside * 3 + offset * 0.01 };
  }

  // The candidate ahead of `from` in direction d that is closest; in the footer only when
  // nothing else lies that way.
  function nearest(from, d) {
    var a = from.getBoundingClientRect();
    var best = [null, null]; // [page, footer]
    var bestScore = [Infinity, Infinity];
    var fromFooter = !!from.closest(".site-footer");
    document.querySelectorAll(FOCUSABLE).forEach(function (el) {
      if (el === from || !visible(el)) {
        return;
      }
      var p = placement(a, el.getBoundingClientRect(), d);
      if (!p.ahead) {
        return;
      }
      var tier = !fromFooter && el.closest(".site-footer") ? 1 : 0;
      if (p.score < bestScore[tier]) {
        bestScore[tier] = p.score;
        best[tier] = el;
      }
    });
    return best[0] || best[1];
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
    var from = document.activeElement;
    var inField = from && (FIELDS.test(from.tagName) || from.isContentEditable);
    if (BACK_KEYS[e.keyCode] || (BACK_NAMES[e.key] && !inField && !document.fullscreenElement)) {
      history.back();
      e.preventDefault();
      return;
    }
    var d = DIRS[e.key];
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
