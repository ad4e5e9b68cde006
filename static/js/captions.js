// Subtitles on the watch pages: a captions menu (Off and one button per track, plain buttons that
// a remote reaches like any other), the viewer's choice of language kept in localStorage and
// applied to every title that has a track in that language, and captions.toggle() for the C key
// (static/js/player-keys.js). Cue text only ever reaches the page through the video's text
// tracks, which the browser draws itself; nothing here inserts it as markup.
(function () {
  "use strict";

  var KEY = "tarvix.captions";        // the chosen language, or "off"
  var LAST_KEY = "tarvix.captions.last";  // the language last shown, for C
  var script = document.currentScript;
  var titleID = (script && script.dataset.captionsFor) || "";
  var remotePage = !!script && script.dataset.remote !== undefined;
  var box = document.getElementById("player");
  var video = box && box.querySelector("video");
  if (!video || !video.textTracks) {
    return;
  }
  var menu = null;
  var lastOn = "";         // the language C turns back on
  var elsewhere = false;   // the player shows another entry of the queue (a trailer)
  var applied = "";        // the language this script last showed ("" for none)

  function stored(key) {
    try {
      return localStorage.getItem(key || KEY) || "";
    } catch (e) {
      return "";
    }
  }

  function remember(lang) {
    try {
      localStorage.setItem(KEY, lang || "off");
      if (lang) {
        localStorage.setItem(LAST_KEY, lang);
      }
    } catch (e) { /* private mode: the choice lasts for this page */ }
  }

  function subtitleTracks() {
    return Array.prototype.filter.call(video.textTracks, function (t) {
      return t.kind === "subtitles" || t.kind === "captions";
    });
  }

  // The track for a language: the same tag, else the same primary language ("pt" for "pt-BR").
  function trackFor(lang) {
    var list = subtitleTracks();
    var want = (lang || "").toLowerCase();
    var exact = list.filter(function (t) { return t.language.toLowerCase() === want; })[0];
    if (exact || !want) {
      return exact || null;
    }
    var primary = want.split("-")[0];
    return list.filter(function (t) {
      return t.language.toLowerCase().split("-")[0] === primary;
    })[0] || null;
  }

  function showing() {
    return subtitleTracks().filter(function (t) { return t.mode === "showing"; })[0] || null;
  }

  function labelOf(t) {
    return t.label || t.language || "Subtitles";
  }

  function markButtons() {
    if (!menu) {
      return;
    }
    var on = showing();
    Array.prototype.forEach.call(menu.querySelectorAll("button"), function (b) {
      var pressed = on ? b.dataset.captionLang === on.language : b.dataset.captionLang === "";
      b.setAttribute("aria-pressed", pressed ? "true" : "false");
    });
  }

  // Shows the track of that language ("" for none) and keeps the choice when `keep`.
  function choose(lang, keep) {
    var pick = elsewhere ? null : trackFor(lang);
    subtitleTracks().forEach(function (t) {
      t.mode = t === pick ? "showing" : "disabled";
    });
    applied = pick ? pick.language : "";
    if (pick) {
      lastOn = pick.language;
    }
    if (keep) {
      remember(pick ? pick.language : "");
      // A watch-together room passes the choice on (static/js/sync.js).
      document.dispatchEvent(new CustomEvent("tarvix:captions", {
        detail: { lang: pick ? pick.language : "" },
      }));
    }
    markButtons();
    return pick;
  }

  function buildMenu() {
    var list = subtitleTracks();
    if (!list.length) {
      if (menu) {
        menu.hidden = true;
      }
      return;
    }
    if (!menu) {
      menu = document.createElement("div");
      menu.className = "captions-menu";
      menu.setAttribute("role", "group");
      menu.setAttribute("aria-label", "Subtitles");
      menu.dataset.captionsMenu = "";
      // Left and Right walk the menu's own buttons, so that a remote never leaves it for a
      // larger neighbour (the TV stage) halfway; at either end they are navigation again.
      menu.addEventListener("keydown", function (e) {
        var step = { ArrowLeft: -1, ArrowRight: 1 }[e.key];
        var buttons = Array.prototype.slice.call(menu.querySelectorAll("button"));
        var at = buttons.indexOf(document.activeElement);
        if (!step || at < 0 || !buttons[at + step]) {
          return;
        }
        buttons[at + step].focus();
        e.preventDefault();
      });
      var place = remotePage ? document.getElementById("tv-bar") : box.closest(".player-frame");
      if (place && remotePage) {
        place.appendChild(menu);
      } else if (place) {
        place.insertAdjacentElement("afterend", menu);
      } else {
        box.insertAdjacentElement("afterend", menu);
      }
    }
    while (menu.firstChild) {
      menu.removeChild(menu.firstChild);
    }
    var heading = document.createElement("span");
    heading.className = "captions-heading";
    heading.textContent = "Subtitles";
    menu.appendChild(heading);
    var entries = [{ lang: "", label: "Off" }].concat(list.map(function (t) {
      return { lang: t.language, label: labelOf(t) };
    }));
    entries.forEach(function (e) {
      var b = document.createElement("button");
      b.type = "button";
      b.className = "button ghost captions-choice";
      b.dataset.captionLang = e.lang;
      b.textContent = e.label;
      b.addEventListener("click", function () { choose(e.lang, true); });
      menu.appendChild(b);
    });
    menu.hidden = elsewhere;
    markButtons();
  }

  function applyStored() {
    var pref = stored();
    lastOn = pref && pref !== "off" ? pref : stored(LAST_KEY) || lastOn;
    choose(pref === "off" ? "" : pref, false);
  }

  // A choice made in the browser's own controls is kept as well.
  video.textTracks.addEventListener("change", function () {
    if (elsewhere) {
      return;
    }
    var on = showing();
    if (on) {
      lastOn = on.language;
    }
    // What this script showed itself (a stored choice, a room's suggestion) is no new choice.
    if ((on ? on.language : "") !== applied) {
      applied = on ? on.language : "";
      remember(applied);
    }
    markButtons();
  });
  // hls.js adds (and on a new stream removes) the text tracks of an HLS playlist's subtitles.
  ["addtrack", "removetrack"].forEach(function (type) {
    video.textTracks.addEventListener(type, function () {
      buildMenu();
      applyStored();
    });
  });

  // Subtitles belong to this title: another queue entry (a trailer before it) shows none.
  function follow(item) {
    elsewhere = !!(item && item.id && titleID && item.id !== titleID);
    if (menu) {
      menu.hidden = elsewhere;
    }
    applyStored();
  }
  document.addEventListener("tarvix:item", function (e) { follow(e.detail && e.detail.item); });

  window.tarvixCaptions = {
    // Turns subtitles off when they show, else on in the last language; returns what it did.
    toggle: function () {
      if (!subtitleTracks().length || elsewhere) {
        return "No subtitles";
      }
      if (showing()) {
        choose("", true);
        return "Subtitles off";
      }
      var t = choose(lastOn, true) || choose(subtitleTracks()[0].language, true);
      return "Subtitles: " + labelOf(t);
    },
    choose: function (lang) { return choose(lang, true); },
    // The language shown now, "" for none.
    current: function () {
      var on = showing();
      return on ? on.language : "";
    },
    // Someone else's choice (the lead of a watch-together room): followed only by a viewer who
    // has made no choice of their own.
    suggest: function (lang) {
      return stored() ? null : choose(lang, false);
    },
  };

  buildMenu();
  var player = window.tarvixPlayer;
  follow(player && player.queue && player.queue[player.index()]);
})();
