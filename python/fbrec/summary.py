"""What a recording holds, and whether its chunks chain up: the report behind `fbrec info`.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import fbext

from fbrec import layout
from fbrec.account import IDLE_SECONDS, Account
from fbrec.errors import Damage
from fbrec.recording import Reader, count_changed_tiles, replay


def inspect(directory, idle=IDLE_SECONDS):
    """The report on one recording, as a dict (the --json output): its account (start,
    duration, updates, activity, markers) and what a replay of every file finds."""
    reader = Reader(directory)
    account = Account(reader, idle=idle)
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
    present = stream_bytes = tiles = starts = 0
    player = None
    updates = account.update_map
    for player, chunk, problem in replay(reader):
        if problem is not None:
            report["problems"].append({"file": layout.data_name(chunk.number), "problem": problem})
        if chunk.problem is None:
            present += 1
            stream_bytes += chunk.stream_bytes
            tiles += count_changed_tiles(player.tiles_w, player.tiles_h)
        # Counted while the file is fresh from the replay (its flags checked by it, so the
        # count goes by the data), not read again after.
        starts += len(updates.starts_of(chunk.number) or ())
    report.update(account.as_dict(updates=starts))
    report.update(times_problem=reader.times_problem, torn_time_bytes=reader.torn_time_bytes,
                  file_rate=reader.count / account.duration if account.duration > 0 else 0.0,
                  flag_problems=[str(line) for line in reader.corrections])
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
