// Measures this page's loading and responsiveness (LCP, INP, CLS, TTFB) with the browser's own
// PerformanceObserver and reports each metric once to /api/vitals when the page is hidden.
(() => {
  'use strict';
  if (!('PerformanceObserver' in window) || !navigator.sendBeacon) return;
  const limits = { lcp: [2500, 4000], inp: [200, 500], cls: [0.1, 0.25], ttfb: [800, 1800] };
  const values = {};
  const rate = (name, v) => (v <= limits[name][0] ? 'good' : v <= limits[name][1] ? 'needs-improvement' : 'poor');

  const observe = (type, fn, extra = {}) => {
    try {
      new PerformanceObserver((list) => list.getEntries().forEach(fn)).observe({ type, buffered: true, ...extra });
    } catch (e) { /* the browser does not offer this entry type */ }
  };

  const nav = performance.getEntriesByType('navigation')[0];
  if (nav && nav.responseStart > 0) values.ttfb = Math.max(0, nav.responseStart - (nav.activationStart || 0));

  observe('largest-contentful-paint', (e) => { values.lcp = Math.max(0, e.startTime - ((nav && nav.activationStart) || 0)); });

  // Layout shifts grouped in session windows (gaps under 1 s, at most 5 s); the worst window counts.
  let win = 0, winStart = 0, winLast = 0;
  values.cls = 0;
  observe('layout-shift', (e) => {
    if (e.hadRecentInput) return;
    if (win && e.startTime - winLast < 1000 && e.startTime - winStart < 5000) {
      win += e.value;
    } else {
      win = e.value;
      winStart = e.startTime;
    }
    winLast = e.startTime;
    values.cls = Math.max(values.cls, win);
  });

  // The slowest interaction (the longest event of each interaction).
  const slowest = new Map();
  observe('event', (e) => {
    if (!e.interactionId) return;
    slowest.set(e.interactionId, Math.max(slowest.get(e.interactionId) || 0, e.duration));
    values.inp = Math.max(...slowest.values());
  }, { durationThreshold: 40 });
  observe('first-input', (e) => { values.inp = Math.max(values.inp || 0, e.duration); });

  const sent = new Set();
  const send = () => {
    for (const name of Object.keys(limits)) {
      const v = values[name];
      if (v === undefined || sent.has(name)) continue;
      sent.add(name);
      const body = JSON.stringify({ name, value: v, rating: rate(name, v), path: location.pathname });
      navigator.sendBeacon('/api/vitals', new Blob([body], { type: 'application/json' }));
    }
  };
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') send(); });
  addEventListener('pagehide', send);
})();
