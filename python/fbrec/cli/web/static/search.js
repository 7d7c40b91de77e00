// Finding text that was on screen (/api/search, from the catalogue fbrec index --text writes).
// On the list: the hits in every recording, each a link to its moment. On the player: this
// recording's hits marked on the bar; a click opens the moment paused, the words outlined on
// the picture for as long as the page stands inside the span that showed them.
"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const form = $("search");
  if (!form) return;
  const onPlayer = !!$("picture");
  // The player marks at most this many hits on its bar, asked for a page at a time.
  const MAX_MARKED = 2000;
  const segments = (n) => n.split("/").map(encodeURIComponent).join("/");
  const seconds = (s) => s.toFixed(1) + " s";

  let recording = null;  // the player's: what the server said it is watching
  let asked = 0;         // searches started: an answer to an older one is dropped

  async function page(query, after) {
    const params = new URLSearchParams({ q: query, after: String(after) });
    if (onPlayer) {
      params.set("r", location.pathname.startsWith("/play/")
        ? decodeURIComponent(location.pathname.slice("/play/".length)) : "");
    }
    const response = await fetch("/api/search?" + params);
    if (!response.ok) throw new Error((await response.text()).trim());
    return response.json();
  }

  async function find(query) {
    const mine = ++asked;
    $("found").textContent = "searching\u2026";
    document.body.dataset.search = "searching";
    let hits = [], answer = null, after = 0;
    try {
      do {
        answer = await page(query, after);
        if (mine !== asked) return;
        hits = hits.concat(answer.hits);
        after = answer.next;
      } while (onPlayer && after !== null && hits.length < MAX_MARKED);
    } catch (error) {
      if (mine !== asked) return;
      $("found").textContent = String(error.message || error);
      document.body.dataset.search = "failed";
      return;
    }
    const count = answer.count === null ? hits.length : answer.count;
    let said = answer.problem || (hits.length ? (count > hits.length ? hits.length + " of " + count : String(hits.length)) +
      (hits.length === 1 ? " hit" : " hits") : "not found");
    if (answer.stale.length) said += " (the recording changed since its text was read)";
    $("found").textContent = said;
    if (onPlayer) mark(hits);
    else list(hits, after);
    document.body.dataset.search = "done";
  }

  // ---- the list: one row per hit, a link to its moment
  function link(hit) {
    const box = hit.boxes.map((b) => b.join(",")).join(";");
    return "/play/" + segments(hit.recording) + "?t=" + hit.start + "&until=" + hit.end +
      "&box=" + encodeURIComponent(box);
  }

  function list(hits, after) {
    const table = $("hits");
    const body = table.tBodies[0];
    body.replaceChildren();
    for (const hit of hits) {
      const row = body.insertRow();
      row.dataset.start = hit.start;
      const a = document.createElement("a");
      a.href = link(hit);
      a.textContent = hit.recording;
      row.insertCell().appendChild(a);
      row.insertCell().textContent = seconds(hit.start);
      row.insertCell().textContent = hit.text;
    }
    if (after !== null) body.insertRow().insertCell().textContent = "\u2026 more: a narrower query shows them";
    table.hidden = !hits.length;
  }

  // ---- the player: marks on the bar, outlines on the picture
  const picture = $("picture");
  let shownSpan = null;  // [start, end] of the outlined hit

  // One mark for each span: lines shown over the same span (the command and what it
  // printed) are one moment, their words outlined together.
  function mark(hits) {
    const bar = $("hits");
    bar.replaceChildren();
    if (!recording) return;
    const duration = recording.duration;
    const spans = new Map();
    for (const hit of hits) {
      const key = hit.start + " " + hit.end;
      if (!spans.has(key)) spans.set(key, { start: hit.start, end: hit.end, texts: [], boxes: [] });
      const span = spans.get(key);
      span.texts.push(hit.text);
      span.boxes.push(...hit.boxes);
    }
    for (const span of spans.values()) {
      const element = document.createElement("span");
      element.className = "hit";
      element.dataset.start = span.start;
      element.dataset.end = span.end;
      element.title = seconds(span.start) + ": " + span.texts.join("\n");
      element.style.left = fbrecActivity.px(span.start, duration, 100) + "%";
      element.style.width = Math.max(0, fbrecActivity.px(span.end - span.start, duration, 100)) + "%";
      element.addEventListener("click", () => open(span.start, span.end, span.boxes));
      bar.appendChild(element);
    }
  }

  function outline(boxes) {
    const layer = $("outlines");
    layer.replaceChildren();
    const [width, height] = recording.size;
    for (const [x, y, w, h] of boxes) {
      const element = document.createElement("div");
      element.className = "outline";
      // Around the box, not over it: the border stands a pixel clear of the words.
      element.style.left = "calc(" + (x / width * 100) + "% - 3px)";
      element.style.top = "calc(" + (y / height * 100) + "% - 3px)";
      element.style.width = "calc(" + (w / width * 100) + "% + 2px)";
      element.style.height = "calc(" + (h / height * 100) + "% + 2px)";
      element.dataset.box = [x, y, w, h].join(",");
      layer.appendChild(element);
    }
  }

  function open(start, end, boxes) {
    shownSpan = [start, end];
    outline(boxes);
    fbrecPlayer.open(start);
  }

  function boxesOf(text) {
    return (text || "").split(";").map((b) => b.split(",").map(Number))
      .filter((b) => b.length === 4 && b.every((v) => Number.isFinite(v) && v >= 0));
  }

  if (onPlayer) {
    document.addEventListener("fbrec:recording", (event) => {
      recording = event.detail;
      const params = new URLSearchParams(location.search);
      const boxes = boxesOf(params.get("box"));
      const start = parseFloat(params.get("t")), end = parseFloat(params.get("until"));
      if (boxes.length && Number.isFinite(start) && Number.isFinite(end)) {
        shownSpan = [start, end];
        outline(boxes);
      }
    });
    // The outline goes once the picture shown is outside the span that showed the words.
    new MutationObserver(() => {
      const at = parseFloat(picture.dataset.at);
      if (shownSpan && !(at >= shownSpan[0] && at <= shownSpan[1])) {
        shownSpan = null;
        $("outlines").replaceChildren();
      }
    }).observe(picture, { attributes: true, attributeFilter: ["data-at"] });
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const query = $("query").value.trim();
    if (query) find(query);
  });
  // Typing into the box is not a key of the player's.
  $("query").addEventListener("keydown", (event) => event.stopPropagation());
})();
