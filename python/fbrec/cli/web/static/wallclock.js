// The wall clock beside the session clock: the UTC time of what the player shows, from the
// recording's start as the server states it ("YYYY-MM-DDTHH:MM:SS.mmmZ"; null when unknown).
// A page opened with ?at=UTC is sent on to ?t=SECONDS by the server, which owns the spellings.
"use strict";

const fbrecWallClock = (() => {
  // "YYYY-MM-DD HH:MM:SS.s UTC", to the tenth as the session clock is; "" where not known.
  function text(startUtc, seconds) {
    const start = typeof startUtc === "string" ? Date.parse(startUtc) : NaN;
    if (!Number.isFinite(start) || !Number.isFinite(seconds)) return "";
    const shown = new Date(Math.round((start + seconds * 1000) / 100) * 100);
    if (!Number.isFinite(shown.getTime())) return "";
    const iso = shown.toISOString();  // years past 9999 (or before 0) are spelt otherwise
    if (!/^\d{4}-/.test(iso)) return "";
    return iso.slice(0, 10) + " " + iso.slice(11, 21) + " UTC";
  }

  function show(element, info, seconds) {
    const said = info && info.mode === "recording" ? text(info.start_utc, seconds) : "";
    element.textContent = said;
    element.hidden = !said;
  }

  return { text, show };
})();
