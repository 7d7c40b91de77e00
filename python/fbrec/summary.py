"""What a recording holds, and whether its chunks chain up: the report behind `fbrec info`.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import time

import fbext

from fbrec import layout, updates
from fbrec.errors import Damage
from fbrec.recording import Reader, count_changed_tiles, replay

# Files closer together than this belong to one span of activity; a longer gap is idle.
ACTIVITY_GAP_SECONDS = 1.0


def inspect(directory):
    """The report on one recording, as a dict (the --json output)."""
    reader = Reader(directory)
    report = {
        "directory": directory,
        "head": {"first": reader.first, "files": reader.listed, "seconds": reader.seconds},
        "files": reader.count,
        "unlisted": reader.count - reader.listed,
        "chunk_rate": fbext.findrechead(reader.head_bytes)[2] if reader.count else 0,
        "problems": [],
        "head_problems": [str(p) for p in reader.problems],
        "head_damaged": any(isinstance(p, Damage) for p in reader.problems),
        "leftover_temporaries": layout.leftover_temporaries(directory),
    }
    report.update(_clock(reader))
    present = stream_bytes = tiles = update_starts = 0
    player = previous = None
    flags = reader.update_flags
    for player, chunk, problem in replay(reader):
        if problem is not None:
            report["problems"].append({"file": layout.data_name(chunk.number), "problem": problem})
        if chunk.problem is None:
            present += 1
            stream_bytes += chunk.stream_bytes
            tiles += count_changed_tiles(player.tiles_w, player.tiles_h)
            if flags is None or flags[chunk.number - reader.first]:
                update_starts += len(updates.scan(chunk.data, player.tiles_w, player.tiles_h,
                                                  _carried(previous, chunk))[0])
        previous = chunk if chunk.problem is None and problem is None else None
    report["updates"] = update_starts
    missing = [p["file"] for p in report["problems"] if p["problem"] == "missing"]
    report.update(present=present, stream_bytes=stream_bytes, tiles=tiles, missing=missing)
    if player is None:
        report.update(frame=None, padding=0, out_of_grid=0, black_edges=None)
    else:
        left, right, top, bottom = fbext.getBlackEdges(player.width, player.height)
        report.update(frame=[player.width, player.height], padding=player.padding,
                      out_of_grid=player.bogus,
                      black_edges={"left": left, "right": right, "top": top, "bottom": bottom})
    report["chain_ok"] = not report["problems"]
    return report


def _carried(previous, chunk):
    """Header word of the record pending between two chained chunks, or None."""
    needed, size = chunk.header[:2]
    return updates.pending_word(previous.data, size) if needed and previous is not None else None


def _clock(reader):
    """Which clock the recording keeps, its start, real duration and activity."""
    out = {"clock": reader.clock, "times_problem": reader.times_problem,
           "torn_time_bytes": reader.torn_time_bytes, "duration": reader.end_seconds,
           "start_utc": None}
    if reader.start_utc is not None:
        out["start_utc"] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(reader.start_utc)) + \
            ".%03dZ" % int((reader.start_utc % 1) * 1000)
    spans, idle = [], []
    for number in reader.numbers:
        t = reader.time_of(number)
        if spans and t - spans[-1][1] < ACTIVITY_GAP_SECONDS:
            spans[-1][1], spans[-1][2] = t, spans[-1][2] + 1
        else:
            if spans:
                idle.append([spans[-1][1], t])
            spans.append([t, t, 1])
    if spans and reader.end_seconds - spans[-1][1] >= ACTIVITY_GAP_SECONDS:
        idle.append([spans[-1][1], reader.end_seconds])
    out["activity"] = {"spans": [{"from": a, "to": b, "files": n} for a, b, n in spans],
                       "idle": [{"from": a, "to": b} for a, b in idle],
                       "idle_seconds": sum(b - a for a, b in idle)}
    return out
