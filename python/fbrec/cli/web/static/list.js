// The list of recordings under ROOT: name, start, duration, frame size, activity, thumbnail.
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
    thumb.appendChild(image);
    cell(row, r.started ? new Date(r.started * 1000).toLocaleString() : "-");
    cell(row, duration(r.duration));
    cell(row, r.size[0] + "\u00d7" + r.size[1]);
    const spark = document.createElement("canvas");
    spark.className = "spark";
    row.insertCell().appendChild(spark);
    spark.width = 240;
    spark.height = 24;
    const g = spark.getContext("2d");
    const most = Math.max(1, ...r.activity);
    const each = spark.width / Math.max(1, r.activity.length);
    r.activity.forEach((bytes, i) => {
      const tall = bytes ? Math.max(2, Math.sqrt(bytes / most) * spark.height) : 1;
      g.fillStyle = bytes ? "#6f9cf0" : "#4a4f5b";
      g.fillRect(i * each, spark.height - tall, Math.max(1, each), tall);
    });
  }
  document.getElementById("status").textContent =
    listing.recordings.length ? listing.recordings.length + " recordings" : "no recordings here";
  document.body.dataset.state = "listed";
})();
