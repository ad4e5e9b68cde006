// The programme guide grid: channels down, 30-minute columns across from the current half hour to
// six hours ahead, drawn from one /iptv/epg.json?list=<playlist> answer. Only the rows near the
// visible part of the grid (and the row holding the focus) exist in the page, so a playlist of
// 2,000 channels scrolls as lightly as one of ten. Arrows move the focus by programme, Page Up /
// Page Down by a screen of channels; Enter (or a tap) on a programme that is on now plays the
// channel. Keys the grid does not use go on to nav.js, so Up from the first row leaves the grid;
// Down from the heading and Up from the footer come into it.
(function () {
  'use strict';

  var section = document.getElementById('guide-grid');
  var scroller = document.getElementById('gg-scroller');
  var detail = document.getElementById('gg-detail');
  var record = document.getElementById('gg-record');
  if (!section || !scroller || !window.fetch) return;

  var OVERSCAN = 6; // rows kept beyond each edge of the visible part
  var data = null; // the epg.json answer
  var size = {}; // pixel sizes of the current layout
  var canvas, head, body, nowLine;
  var rows = new Map(); // row index -> row element now in the page
  var focus = { row: 0, col: 0 }; // the programme that has (or last had) the focus
  var anchor = 0; // the time Up and Down keep to, in Unix seconds
  var drawQueued = false;
  var skew = 0; // server clock minus this one, in seconds: "now" is the server's

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text) e.textContent = text;
    return e;
  }

  function nowSeconds() { return Date.now() / 1000 + skew; }

  // Layout sizes come from the style sheet (in rem), so phone, desktop and TV sizes live there.
  function measure() {
    var css = getComputedStyle(section);
    var rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    function num(name, fallback) {
      var v = parseFloat(css.getPropertyValue(name));
      return (isNaN(v) ? fallback : v) * rem;
    }
    size = { slot: num('--gg-slot', 9), row: num('--gg-row', 3.75), chan: num('--gg-chan', 11),
      head: num('--gg-head', 2.5) };
    size.perSecond = size.slot / data.slot;
  }

  // The cells of a channel: its programmes in the window, or one cell saying there are none.
  function cellsOf(ch) {
    if (!ch.cells) {
      ch.cells = ch.progs.length ? ch.progs : [{ empty: true, start: data.start, stop: data.end }];
    }
    return ch.cells;
  }

  function onNow(cell, now) { return cell.empty || (cell.start <= now && now < cell.stop); }

  function xOf(t) {
    return (Math.min(Math.max(t, data.start), data.end) - data.start) * size.perSecond;
  }

  // Builds the grid afresh (at the start, on a new window of time, when the screen changes
  // size), keeping the focus where it was.
  function layout() {
    var hadFocus = scroller.contains(document.activeElement);
    // Where the view stands, in rows and seconds, to stand there again at the new sizes.
    var topRow = size.row ? scroller.scrollTop / size.row : 0;
    var leftTime = size.perSecond ? scroller.scrollLeft / size.perSecond : 0;
    measure();
    scroller.textContent = '';
    rows.clear();
    var width = size.chan + (data.end - data.start) * size.perSecond;
    canvas = el('div', 'gg-canvas');
    canvas.style.width = width + 'px';
    canvas.style.height = size.head + data.channels.length * size.row + 'px';
    head = el('div', 'gg-head');
    head.setAttribute('role', 'row');
    var corner = el('div', 'gg-corner', 'Channel');
    corner.setAttribute('role', 'columnheader');
    head.appendChild(corner);
    data.slots.forEach(function (label, i) {
      var s = el('div', 'gg-slot', label);
      s.setAttribute('role', 'columnheader');
      s.setAttribute('data-slot', String(data.start + i * data.slot));
      s.style.width = size.slot + 'px';
      head.appendChild(s);
    });
    body = el('div', 'gg-body');
    body.setAttribute('role', 'rowgroup');
    body.style.height = data.channels.length * size.row + 'px';
    nowLine = el('div', 'gg-nowline');
    nowLine.setAttribute('data-now-line', '');
    nowLine.setAttribute('aria-hidden', 'true');
    canvas.append(head, body, nowLine);
    scroller.appendChild(canvas);
    section.setAttribute('data-rows', String(data.channels.length));
    section.setAttribute('data-start', String(data.start));
    section.setAttribute('data-end', String(data.end));
    scroller.scrollTop = topRow * size.row;
    scroller.scrollLeft = leftTime * size.perSecond;
    tick();
    draw();
    if (hadFocus) {
      var cell = cellElement(focus.row, focus.col);
      if (cell) cell.focus({ preventScroll: true });
    }
  }

  function buildRow(i) {
    var ch = data.channels[i];
    var row = el('div', 'gg-row');
    row.setAttribute('role', 'row');
    row.setAttribute('data-row', String(i));
    row.setAttribute('data-id', ch.id);
    row.style.top = i * size.row + 'px';
    row.style.height = size.row + 'px';
    var name = el('a', 'gg-chan');
    name.href = '/iptv/ch/' + encodeURIComponent(ch.id);
    name.tabIndex = -1;
    name.setAttribute('role', 'rowheader');
    if (ch.logo) {
      var img = el('img', 'gg-logo');
      img.src = ch.logo;
      img.alt = '';
      img.loading = 'lazy';
      img.decoding = 'async';
      img.referrerPolicy = 'no-referrer';
      img.addEventListener('error', function () { img.remove(); });
      name.appendChild(img);
    }
    name.appendChild(el('span', 'gg-chan-name', ch.name));
    name.style.width = size.chan + 'px';
    row.appendChild(name);
    var now = nowSeconds();
    cellsOf(ch).forEach(function (p, col) {
      var cell = el('div', 'gg-cell');
      cell.setAttribute('role', 'gridcell');
      cell.setAttribute('data-ch', ch.id);
      cell.setAttribute('data-col', String(col));
      cell.setAttribute('data-start', String(p.start));
      cell.setAttribute('data-stop', String(p.stop));
      if (p.empty) {
        cell.setAttribute('data-empty', '');
        cell.appendChild(el('span', 'gg-title', 'No programme information'));
      } else {
        cell.setAttribute('data-title', p.title);
        cell.appendChild(el('span', 'gg-title', p.title));
        cell.appendChild(el('span', 'gg-when', p.when));
        if (p.start < data.start) cell.classList.add('gg-before');
      }
      if (!p.empty && onNow(p, now)) cell.setAttribute('data-now', '');
      cell.tabIndex = i === focus.row && col === focus.col ? 0 : -1;
      cell.style.left = size.chan + xOf(p.start) + 'px';
      cell.style.width = Math.max(xOf(p.stop) - xOf(p.start), 4) + 'px';
      row.appendChild(cell);
    });
    return row;
  }

  // Puts the rows near the visible part (and the focused row) in the page, and no others.
  function draw() {
    drawQueued = false;
    if (!data) return;
    var top = scroller.scrollTop - size.head;
    var first = Math.max(0, Math.floor(top / size.row) - OVERSCAN);
    var last = Math.min(data.channels.length - 1,
      Math.ceil((top + scroller.clientHeight) / size.row) + OVERSCAN);
    rows.forEach(function (row, i) {
      if ((i < first || i > last) && i !== focus.row) {
        row.remove();
        rows.delete(i);
      }
    });
    var want = [];
    for (var i = first; i <= last; i++) want.push(i);
    if (focus.row < first || focus.row > last) want.push(focus.row);
    want.forEach(function (r) {
      if (!rows.has(r) && r < data.channels.length) {
        var row = buildRow(r);
        rows.set(r, row);
        body.appendChild(row);
      }
    });
  }

  function queueDraw() {
    if (!drawQueued) {
      drawQueued = true;
      requestAnimationFrame(draw);
    }
  }

  // The now line and the "on now" marks follow the clock; a new half hour fetches a new window.
  function tick() {
    var now = nowSeconds();
    if (now >= data.start + data.slot) {
      load();
      return;
    }
    nowLine.style.left = size.chan + xOf(now) + 'px';
    nowLine.style.top = '0px';
    nowLine.style.height = canvas.style.height;
    rows.forEach(function (row, i) {
      var cells = cellsOf(data.channels[i]);
      row.querySelectorAll('.gg-cell').forEach(function (c) {
        var p = cells[Number(c.getAttribute('data-col'))];
        c.toggleAttribute('data-now', !p.empty && onNow(p, now));
      });
    });
  }

  function cellElement(r, col) {
    var row = rows.get(r);
    return row ? row.querySelector('.gg-cell[data-col="' + col + '"]') : null;
  }

  // The cell of row r that is on at time t (else the nearest one).
  function colAt(r, t) {
    var cells = cellsOf(data.channels[r]);
    var best = 0;
    for (var i = 0; i < cells.length; i++) {
      if (cells[i].start <= t) best = i;
      if (cells[i].start <= t && t < cells[i].stop) return i;
    }
    return best;
  }

  // Scrolls so that the cell is in view beside the channel column and below the time row.
  function reveal(r, col) {
    var p = cellsOf(data.channels[r])[col];
    var y = r * size.row + size.head;
    var viewTop = scroller.scrollTop + size.head;
    if (y < viewTop) scroller.scrollTop = r * size.row;
    else if (y + size.row > scroller.scrollTop + scroller.clientHeight) {
      scroller.scrollTop = y + size.row - scroller.clientHeight;
    }
    var left = size.chan + xOf(p.start);
    var right = size.chan + xOf(p.stop);
    var viewLeft = scroller.scrollLeft + size.chan;
    var viewRight = scroller.scrollLeft + scroller.clientWidth;
    if (left < viewLeft) scroller.scrollLeft = left - size.chan;
    else if (right > viewRight) {
      scroller.scrollLeft = Math.min(left - size.chan, right - scroller.clientWidth);
    }
  }

  function describe(r, col) {
    var ch = data.channels[r];
    var p = cellsOf(ch)[col];
    detail.textContent = ch.name + (p.empty ? '' : ' · ' + p.title + ' · ' + p.when) +
      (onNow(p, nowSeconds()) ? ' · Enter to watch' : '');
    // A programme still to end can be recorded from here.
    if (record) {
      var can = !p.empty && p.stop > nowSeconds();
      record.hidden = !can;
      if (can) {
        record.elements.ch.value = ch.id;
        record.elements.prog.value = String(p.start);
        record.setAttribute('data-record-title', p.title || '');
      }
    }
  }

  function moveTo(r, col) {
    var old = cellElement(focus.row, focus.col);
    if (old) old.tabIndex = -1;
    focus = { row: r, col: col };
    reveal(r, col);
    draw();
    var cell = cellElement(r, col);
    if (cell) {
      cell.tabIndex = 0;
      cell.focus({ preventScroll: true });
      // The grid has placed the cell; on a small screen the window may still need to move.
      var rc = cell.getBoundingClientRect();
      if (rc.top < 0) window.scrollBy(0, rc.top - 8);
      else if (rc.bottom > window.innerHeight) window.scrollBy(0, rc.bottom - window.innerHeight + 8);
    }
    describe(r, col);
  }

  function setAnchor(r, col) {
    anchor = Math.max(cellsOf(data.channels[r])[col].start, data.start);
  }

  function play(r, col) {
    var ch = data.channels[r];
    if (onNow(cellsOf(ch)[col], nowSeconds())) {
      location.href = '/iptv/ch/' + encodeURIComponent(ch.id);
    }
  }

  // Where the focus is inside the grid: a programme, or a channel name (at the anchor time).
  function position(target) {
    var row = target.closest && target.closest('.gg-row');
    if (!row) return null;
    var r = Number(row.getAttribute('data-row'));
    var col = target.classList.contains('gg-cell') ? Number(target.getAttribute('data-col'))
      : colAt(r, anchor);
    return { row: r, col: col, onName: !target.classList.contains('gg-cell') };
  }

  scroller.addEventListener('keydown', function (e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || !data) return;
    var at = position(e.target);
    if (!at) return;
    var last = data.channels.length - 1;
    var cells = cellsOf(data.channels[at.row]);
    var page = Math.max(1, Math.floor((scroller.clientHeight - size.head) / size.row));
    var r = at.row;
    var col = at.col;
    switch (e.key) {
      case 'ArrowRight':
        if (!at.onName) col = Math.min(col + 1, cells.length - 1);
        setAnchor(r, col);
        break;
      case 'ArrowLeft':
        col = Math.max(col - 1, 0);
        setAnchor(r, col);
        break;
      case 'ArrowDown':
        if (r === last) break;
        r += 1;
        col = colAt(r, anchor);
        break;
      case 'ArrowUp':
        if (r === 0) return; // out of the grid, to the links above
        r -= 1;
        col = colAt(r, anchor);
        break;
      case 'PageDown':
        r = Math.min(last, r + page);
        col = colAt(r, anchor);
        break;
      case 'PageUp':
        r = Math.max(0, r - page);
        col = colAt(r, anchor);
        break;
      case 'Home':
        col = 0;
        setAnchor(r, col);
        break;
      case 'End':
        col = cells.length - 1;
        setAnchor(r, col);
        break;
      case 'Enter':
        if (at.onName) return; // the channel link itself
        play(r, col);
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
    moveTo(r, col);
  });

  scroller.addEventListener('click', function (e) {
    var cell = e.target.closest('.gg-cell');
    if (!cell) return;
    var at = position(cell);
    moveTo(at.row, at.col);
    setAnchor(at.row, at.col);
    play(at.row, at.col);
  });

  scroller.addEventListener('focusin', function (e) {
    var at = e.target.classList.contains('gg-cell') && position(e.target);
    if (at && (at.row !== focus.row || at.col !== focus.col)) {
      var old = cellElement(focus.row, focus.col);
      if (old) old.tabIndex = -1;
      focus = { row: at.row, col: at.col };
      e.target.tabIndex = 0;
      setAnchor(at.row, at.col);
      describe(at.row, at.col);
    }
  });

  // The cell the arrow keys enter the grid at: the last focused one when it is in view, else
  // the one at the top left of the view.
  function entry() {
    var top = Math.ceil(scroller.scrollTop / size.row);
    var bottom = Math.floor((scroller.scrollTop + scroller.clientHeight - size.head) / size.row) - 1;
    var p = cellsOf(data.channels[focus.row])[focus.col];
    var leftTime = data.start + scroller.scrollLeft / size.perSecond;
    var rightTime = leftTime + (scroller.clientWidth - size.chan) / size.perSecond;
    if (focus.row >= top && focus.row <= bottom && p.stop > leftTime && p.start < rightTime) {
      return focus;
    }
    var r = Math.min(top, data.channels.length - 1);
    anchor = leftTime;
    return { row: r, col: colAt(r, leftTime) };
  }

  // The grid spans the page's width, so the page's arrow keys (nav.js, which judges by centres)
  // could pass over it from a button at one side: Down from the heading above the grid, or Up
  // from the footer below it, goes into the grid instead.
  document.addEventListener('keydown', function (e) {
    var from = document.activeElement;
    if (!data || !data.channels.length || !from || scroller.contains(from) ||
        e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    var box = scroller.getBoundingClientRect();
    var at = from.getBoundingClientRect();
    var above = e.key === 'ArrowDown' && from.closest('main') && at.bottom <= box.top;
    var below = e.key === 'ArrowUp' && at.top >= box.bottom && !from.closest('.site-header');
    if (!above && !below) return;
    e.preventDefault();
    e.stopPropagation();
    var to = entry();
    moveTo(to.row, to.col);
  }, true);

  scroller.addEventListener('scroll', queueDraw, { passive: true });
  window.addEventListener('resize', function () {
    if (!data) return;
    var old = size;
    measure();
    var same = ['slot', 'row', 'chan', 'head'].every(function (k) { return old[k] === size[k]; });
    size = old;
    if (same) queueDraw();
    else layout();
  });

  function show(doc) {
    var first = !data;
    data = doc;
    skew = doc.now - Date.now() / 1000;
    if (first) {
      focus = { row: 0, col: data.channels.length ? colAt(0, data.now) : 0 };
      anchor = data.now;
    } else {
      focus.row = Math.min(focus.row, Math.max(0, data.channels.length - 1));
      focus.col = data.channels.length ? colAt(focus.row, Math.max(anchor, data.start)) : 0;
    }
    section.hidden = false;
    var table = document.getElementById('guide-table');
    if (table) table.hidden = true;
    layout();
    section.setAttribute('data-ready', '1');
    if (first && data.channels.length && (!document.activeElement ||
        document.activeElement === document.body)) {
      // The grid is the page: a remote starts on what is on now on the first channel.
      moveTo(focus.row, focus.col);
    }
  }

  // A guide still downloading gives channels without programmes: ask again a few times.
  var retries = 4;
  function load() {
    var list = section.getAttribute('data-guide-grid');
    fetch('/iptv/epg.json?list=' + encodeURIComponent(list), { cache: 'no-store' })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (doc) {
        if (!doc || !doc.channels) return;
        show(doc);
        var any = doc.channels.some(function (c) { return c.progs.length > 0; });
        if (!any && doc.channels.length && retries-- > 0) setTimeout(load, 15000);
      })
      .catch(function () {}); // the table of now and next stays
  }

  load();
  setInterval(function () { if (data) tick(); }, 30000);
})();
