// The list of recordings under ROOT: name, start, duration, frame size, activity, thumbnail,
// each as the recording's account tells it.
"use strict";
(async () => {
  const body = document.querySelector("#recordings tbody");
  const segments = (n) => n.split("/").map(encodeURIComponent).join("/");
  const cell = (row, text, className) => {
    const td = row.insertCell();
    td.textContent = text;
    if (className) td.className = className;
    return td;
  };
  const duration = (s) => {
    const whole = Math.round(s);
    const h = Math.floor(whole / 3600), m = Math.floor(whole / 60) % 60, sec = whole % 60;
    return (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + String(sec).padStart(2, "0");
  };
  const response = await fetch("/api/recordings");
  const listing = await response.json();
  for (const r of listing.recordings) {
    const row = body.insertRow();
    row.dataset.name = r.name;
    const thumb = row.insertCell();
    const link = document.createElement("a");
    link.href = "/play/" + segments(r.name);
    link.textContent = r.name;
    row.insertCell().appendChild(link);
    if (r.problem) {
      cell(row, r.problem, "problem").colSpan = 4;
      link.removeAttribute("href");
      continue;
    }
    const image = document.createElement("img");
    image.src = "/thumb/" + segments(r.name);
    image.alt = "";
    image.loading = "lazy";
    // The picture at this time, at this scale: what fbrec snapshot --at --scale writes.
    image.dataset.at = r.poster.at;
    image.dataset.scale = r.poster.scale;
    image.title = "the picture at " + r.poster.at.toFixed(1) + " s";
    thumb.appendChild(image);
    const started = cell(row, "");
    if (r.start_utc) {
      const time = document.createElement("time");
      time.dateTime = r.start_utc;
      time.textContent = r.start_utc.slice(0, 19).replace("T", " ");
      started.appendChild(time);
    } else {
      started.textContent = "-";
    }
    const length = cell(row, duration(r.duration), "duration");
    length.dataset.seconds = r.duration;
    length.title = r.duration.toFixed(3) + " s";
    cell(row, r.size[0] + "\u00d7" + r.size[1]);
    const spark = document.createElement("canvas");
    spark.className = "spark";
    row.insertCell().appendChild(spark);
    spark.width = 240;
    spark.height = 24;
    fbrecActivity.draw(spark, r, r.duration);
    if (r.markers.length) spark.title = r.markers.map(fbrecActivity.markerTitle).join("\n");
  }
  document.getElementById("status").textContent =
    listing.recordings.length ? listing.recordings.length + " recordings" : "no recordings here";
  document.body.dataset.state = "listed";
})();
