// A recording's activity as its account tells it (spans with changes, idle gaps, markers),
// drawn over [0, duration]: the list's and the player's bars are one drawing on one scale, and
// a click on the bar is read back on that scale.
"use strict";
window.fbrecActivity = (() => {
  const SPAN = "#6f9cf0", IDLE = "#3b3f49", IDLE_EDGE = "#5a606d", MARKER = "#f0c05a";
  // A span of one instant is still drawn this many canvas pixels wide.
  const MIN_SPAN_PX = 3;

  const spans = (account) => (account.activity ? account.activity.spans : []);
  const gaps = (account) => (account.activity ? account.activity.idle : []);
  const px = (t, duration, width) => (duration > 0 ? t / duration * width : 0);

  // Whole pixels [left, right) of each span as drawn.
  function spanBoxes(account, duration, width) {
    return spans(account).map((span) => {
      let left = Math.floor(px(span.from, duration, width));
      let right = Math.max(Math.ceil(px(span.to, duration, width)), left + MIN_SPAN_PX);
      if (right > width) [left, right] = [Math.max(0, width - MIN_SPAN_PX), width];
      return { span, left, right };
    });
  }

  function draw(canvas, account, duration) {
    const g = canvas.getContext("2d");
    const { width, height } = canvas;
    g.clearRect(0, 0, width, height);
    for (const gap of gaps(account)) {
      const left = Math.round(px(gap.from, duration, width));
      const right = Math.round(px(gap.to, duration, width));
      g.fillStyle = IDLE;
      g.fillRect(left, 0, right - left, height);
      g.fillStyle = IDLE_EDGE;
      g.fillRect(left, height - 3, right - left, 3);
    }
    g.fillStyle = SPAN;
    for (const box of spanBoxes(account, duration, width)) {
      g.fillRect(box.left, 0, box.right - box.left, height);
    }
    g.fillStyle = MARKER;
    for (const marker of account.markers || []) {
      g.fillRect(Math.round(px(marker.at, duration, width)) - 1, 0, 2, height);
    }
  }

  // The time at canvas column x: on the bar's scale, and inside the span where x is on one
  // as drawn (a span narrower than its drawing would otherwise be missed).
  function timeAt(x, account, duration, width) {
    const t = Math.min(Math.max(x / width * duration, 0), duration);
    let best = null;
    for (const box of spanBoxes(account, duration, width)) {
      if (x >= box.left && x < box.right) {
        const inside = Math.min(Math.max(t, box.span.from), box.span.to);
        if (best === null || Math.abs(inside - t) < Math.abs(best - t)) best = inside;
      }
    }
    return best === null ? t : best;
  }

  // Where the idle gap that t lies in ends, or null: what skipping idle jumps to.
  function idleEnd(t, account) {
    const gap = gaps(account).find((g) => g.from <= t && t < g.to);
    return gap ? gap.to : null;
  }

  const markerTitle = (marker) => marker.at.toFixed(1) + " s: " + marker.text;

  return { draw, timeAt, idleEnd, markerTitle, px };
})();
