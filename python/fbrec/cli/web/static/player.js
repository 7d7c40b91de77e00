// The player: one WebSocket to the server, which decodes; this page paints the PNG patches
// of each picture onto the canvas and drives the clock. A recording's pictures are asked for
// one at a time, so a slow page simply asks less often; a live page says when it can take the
// next, so a slow one is sent fewer pictures, each with everything painted since the last.
"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const picture = $("picture");
  const context = picture.getContext("2d", { alpha: false });
  const bar = $("activity");
  const name = location.pathname.startsWith("/play/")
    ? decodeURIComponent(location.pathname.slice("/play/".length)) : "";
  // seekMs: from the last seek or step asked for to its picture on the canvas.
  const stats = { pictures: 0, bytes: 0, started: performance.now(), seekMs: null };
  window.fbrecStats = stats;  // what the page received, for anyone measuring it

  let info = null;       // the server's first message: what is watched
  let current = null;    // the head of the last picture that arrived
  let position = 0;      // recording time the page stands at
  let playing = false;
  let ending = false;    // the last picture was asked for because the clock reached the end
  let speed = 1;
  let clockTime = 0, clockWall = 0;  // while playing: recording time clockTime at clockWall
  let waiting = false;   // a picture asked for, not yet arrived
  let wanted = null;     // a time asked for while waiting: only the latest is kept
  let steps = 0;         // steps pressed and not yet asked for, after `wanted`: each press counts
  let moved = false;     // the page has left where its address put it
  let resync = false;    // the picture asked for was a jump: the clock restarts from it
  let jumpedAt = null;   // when the jump was asked for

  const setState = (state) => { document.body.dataset.state = state; };
  const status = (text) => { $("status").textContent = text; };
  const segments = (n) => n.split("/").map(encodeURIComponent).join("/");

  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host +
                           "/ws" + (name ? "?r=" + encodeURIComponent(name) : ""));
  ws.binaryType = "arraybuffer";
  // Pictures are painted in the order they came; the next is asked for (or, live, the server
  // told this one arrived) as soon as one arrives and at most one other waits to be painted,
  // so the server works while the page paints, and a slow page falls behind by no more.
  let painting = Promise.resolve();
  let unpainted = 0;
  let latest = null;     // the head of the last picture that arrived
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      told(JSON.parse(event.data));
      return;
    }
    const data = event.data;
    stats.bytes += data.byteLength;
    const length = new DataView(data).getUint32(0, true);
    const head = JSON.parse(new TextDecoder().decode(new Uint8Array(data, 4, length)));
    latest = head;
    unpainted += 1;
    if (info.mode === "live") {
      if (unpainted < 2) {
        ws.send(JSON.stringify({ shown: true }));
        head.acked = true;
      }
    } else {
      arrived(head);
    }
    painting = painting.then(() => paint(data, 4 + length, head)).then(() => {
      unpainted -= 1;
      stats.pictures += 1;
      if (info.mode === "live") liveShown(head);
      else shown(head);
    }).catch((error) => status(String(error)));
  };
  ws.onclose = (event) => {
    if (document.body.dataset.state !== "ended") status(event.reason || "disconnected");
    playing = false;
  };

  async function paint(data, at, head) {
    const bitmaps = await Promise.all(head.patches.map((patch) => {
      const blob = new Blob([new Uint8Array(data, at, patch[4])], { type: "image/png" });
      at += patch[4];
      return createImageBitmap(blob, { premultiplyAlpha: "none", colorSpaceConversion: "none" });
    }));
    // All patches of one picture land together.
    head.patches.forEach((patch, i) => {
      context.drawImage(bitmaps[i], patch[0], patch[1]);
      bitmaps[i].close();
    });
  }

  function told(message) {
    if (message.error) {
      status(message.error);
      waiting = false;
      askWanted();
      return;
    }
    info = message;
    document.body.dataset.mode = info.mode;
    document.title = info.name + " - fbrec";
    $("title").textContent = info.name;
    if (info.size) [picture.width, picture.height] = info.size;
    if (info.mode === "live") {
      for (const id of ["timeline", "previous", "next", "speed", "skip-idle", "exporting", "back", "play"]) {
        const element = $(id);
        (element.closest("label") || element).hidden = true;
      }
      setState("live");
      status("live, waiting for the first picture");
      return;
    }
    $("back").hidden = !name;
    for (const suffix of info.formats) $("format").add(new Option(suffix.slice(1), suffix));
    const speeds = { 0.25: "\u00bc", 0.5: "\u00bd" };
    for (const s of info.controls.speeds) {
      $("speed").add(new Option((speeds[s] || String(s)) + "\u00d7", String(s), s === 1, s === 1));
    }
    $("activity").title = "activity: bars where the picture changed, grey where it stood still for " +
      info.idle_threshold + " s or more; click to seek";
    $("skip-idle").closest("label").title = "skip every stretch of " + info.idle_threshold + " s or more without a change";
    for (const marker of info.markers) {
      const element = document.createElement("span");
      element.className = "marker";
      element.title = fbrecActivity.markerTitle(marker);
      element.dataset.at = marker.at;
      element.addEventListener("click", () => seek(marker.at));
      $("markers").appendChild(element);
    }
    const t = parseFloat(new URLSearchParams(location.search).get("t"));
    position = Number.isFinite(t) && t >= 0 ? Math.min(t, info.duration) : 0;
    setState("seeking");
    ask({ at: position });
    document.dispatchEvent(new CustomEvent("fbrec:recording", { detail: info }));
  }

  function ask(wish) {
    if (waiting) {
      wanted = wish;
      return;
    }
    waiting = true;
    ws.send(JSON.stringify(wish));
  }

  // What was asked for while waiting: the latest time, then the steps pressed since, one a
  // picture (each from the picture the one before brought).
  function askWanted() {
    if (wanted) {
      const wish = wanted;
      wanted = null;
      ask(wish);
    } else if (steps) {
      const direction = Math.sign(steps);
      steps -= direction;
      ask({ step: direction });
    } else {
      return false;
    }
    return true;
  }

  // A recording's picture arrived: the clock goes on from it, and the next is asked for.
  function arrived(head) {
    current = head;
    waiting = false;
    info.duration = head.duration;
    if (askWanted()) return;
    if (resync || !playing) {
      position = head.at;
      clockTime = position;
      clockWall = performance.now();
      resync = false;
    }
    if (playing && unpainted < 2) requestAnimationFrame(tick);
  }

  // A recording's picture is on the canvas.
  function shown(head) {
    picture.dataset.number = head.number;
    picture.dataset.time = head.time;
    picture.dataset.at = head.at;
    if (head === latest && !waiting && jumpedAt !== null) {
      stats.seekMs = performance.now() - jumpedAt;
      jumpedAt = null;
    }
    draw();
    if (playing) {
      requestAnimationFrame(tick);
    } else if (head === latest && !waiting) {
      setState(ending ? "ended" : "paused");
      ending = false;
      // The address opened with stays as it was until the page moves.
      if (moved) history.replaceState(null, "", location.pathname + "?t=" + position);
    }
  }

  function liveShown(head) {
    picture.dataset.time = head.time;
    if (head.ended) {
      setState("ended");
      status(head.problem || "the source ended; this is its last picture");
    } else {
      status("live, " + head.time.toFixed(1) + " s");
    }
    if (!latest.acked && unpainted < 2) {
      ws.send(JSON.stringify({ shown: true }));
      latest.acked = true;
    }
  }

  function now() {
    return clockTime + (performance.now() - clockWall) / 1000 * speed;
  }

  function tick() {
    if (!playing || waiting || unpainted > 1) return;
    let t = now();
    const idleEnd = $("skip-idle").checked ? fbrecActivity.idleEnd(t, info) : null;
    if (idleEnd !== null) {
      t = idleEnd;
      clockTime = t;
      clockWall = performance.now();
    }
    if (t >= info.duration) {
      position = info.duration;
      playing = false;
      ending = true;
      $("play").textContent = "play";
      ask({ at: position });
      return;
    }
    position = t;
    draw();
    // The picture stands until the next file's time: nothing to ask for before it.
    if (current && current.number !== null && t >= current.time && (current.next === null || t < current.next)) {
      requestAnimationFrame(tick);
      return;
    }
    ask({ at: t });
  }

  function play() {
    if (!info || info.mode === "live") return;
    if (playing) {
      playing = false;
      $("play").textContent = "play";
      ask({ at: position });  // stops where the clock is, on its picture
      return;
    }
    if (position >= info.duration) position = 0;
    moved = playing = true;
    $("play").textContent = "pause";
    setState("playing");
    clockTime = position;
    clockWall = performance.now();
    resync = true;
    ask({ at: position });
  }

  function seek(t) {
    position = Math.min(Math.max(t, 0), info.duration);
    steps = 0;  // a seek goes past the steps pressed before it
    moved = resync = true;
    jumpedAt = performance.now();
    setState(playing ? "playing" : "seeking");
    ask({ at: position });
  }

  // What the page's other scripts (search.js) may do: open a moment, paused.
  window.fbrecPlayer = {
    open(t) {
      if (!info || info.mode === "live") return;
      if (playing) {
        playing = false;
        $("play").textContent = "play";
      }
      seek(t);
    },
  };

  function step(direction) {
    if (!info || info.mode === "live") return;
    moved = resync = true;
    jumpedAt = performance.now();
    setState(playing ? "playing" : "seeking");
    if (waiting) steps += direction;
    else ask({ step: direction });
  }

  function draw() {
    const seconds = (s) => (s === null || s === undefined ? "-" : s.toFixed(1));
    $("clock").textContent = seconds(position) + " / " + seconds(info.duration) + " s";
    fbrecWallClock.show($("wallclock"), info, position);
    drawBar();
  }

  function drawBar() {
    const width = Math.round(bar.clientWidth * devicePixelRatio);
    const height = Math.round(bar.clientHeight * devicePixelRatio);
    if (bar.width !== width || bar.height !== height) [bar.width, bar.height] = [width, height];
    fbrecActivity.draw(bar, info, info.duration);
    const g = bar.getContext("2d");
    g.fillStyle = "#ff6b5b";
    g.fillRect(Math.round(fbrecActivity.px(position, info.duration, width)) - 1, 0, 2, height);
    for (const element of $("markers").children) {
      element.style.left = fbrecActivity.px(parseFloat(element.dataset.at), info.duration, 100) + "%";
    }
  }

  function seekAt(event) {
    const box = bar.getBoundingClientRect();
    const x = (event.clientX - box.left) / box.width * bar.width;
    seek(fbrecActivity.timeAt(x, info, info.duration, bar.width));
  }

  bar.addEventListener("pointerdown", (event) => {
    if (!info || !info.duration) return;
    bar.setPointerCapture(event.pointerId);
    seekAt(event);
  });
  bar.addEventListener("pointermove", (event) => {
    if (bar.hasPointerCapture(event.pointerId)) seekAt(event);
  });
  $("play").addEventListener("click", play);
  $("previous").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  $("speed").addEventListener("change", () => {
    if (playing) {
      clockTime = now();
      clockWall = performance.now();
    }
    speed = parseFloat($("speed").value);
  });
  $("snapshot").addEventListener("click", () => {
    picture.toBlob((blob) => {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      const where = info.mode === "live" ? "live" : position.toFixed(1) + "s";
      link.download = (info.name.split("/").pop() || "fbrec").replace(/[^\w.-]/g, "_") + "-" + where + ".png";
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    }, "image/png");
  });
  $("export").addEventListener("click", (event) => {
    event.preventDefault();
    location.href = "/export/" + segments(info.name) + "?format=" + encodeURIComponent($("format").value);
  });
  document.addEventListener("keydown", (event) => {
    if (event.target.tagName === "SELECT" || !info || info.mode === "live") return;
    if (event.key === " ") play();
    else if (event.key === ",") step(-1);
    else if (event.key === ".") step(1);
    else if (event.key === "ArrowLeft") seek(position - info.controls.seek_seconds);
    else if (event.key === "ArrowRight") seek(position + info.controls.seek_seconds);
    else return;
    event.preventDefault();
  });
  window.addEventListener("resize", () => { if (info && info.mode !== "live") drawBar(); });
})();
