"""What a recording holds, and whether its chunks chain up: the report behind `fbrec info`.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import os

import fbext

from fbrec import digests, layout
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
    tally = _Tally(report, account.update_map)
    played = _Played(replay(reader), tally)
    # The digests are checked as the replay goes, on the bytes it read: one read of each file.
    report["digests"] = digests.verify(directory, read=played.data_of).as_dict()
    played.to_end()
    present, stream_bytes, tiles, player = tally.present, tally.stream_bytes, tally.tiles, \
        tally.player
    report.update(account.as_dict(updates=tally.starts))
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
    # The carry-over chain holds for any stream; what the writer wrote is the digests' word.
    report["chain_ok"] = not report["problems"]
    return report


class _Tally(object):
    """What the replay of every file adds up to."""

    def __init__(self, report, updates):
        self.report, self.updates = report, updates
        self.present = self.stream_bytes = self.tiles = self.starts = 0
        self.player = None

    def take(self, player, chunk, problem):
        self.player = player
        if problem is not None:
            self.report["problems"].append({"file": layout.data_name(chunk.number),
                                            "problem": problem})
        if chunk.problem is None:
            self.present += 1
            self.stream_bytes += chunk.stream_bytes
            self.tiles += count_changed_tiles(player.tiles_w, player.tiles_h)
        # Counted while the file is fresh from the replay (its flags checked by it, so the
        # count goes by the data), not read again after.
        self.starts += len(self.updates.starts_of(chunk.number) or ())


class _Played(object):
    """A replay taken on as far as the digests' check asks, so that both go by one read."""

    def __init__(self, replaying, tally):
        self._replaying, self._tally = replaying, tally

    def _on_to(self, number):
        for player, chunk, problem in self._replaying:
            self._tally.take(player, chunk, problem)
            if chunk.number >= number:
                return chunk
        return None

    def data_of(self, path):
        """The logical bytes of the data file at path: the replay's, where it read them."""
        chunk = self._on_to(layout.data_number(os.path.basename(path)))
        if chunk is None or chunk.path != path or chunk.data is None:
            return digests.logical_bytes(path)
        return chunk.data

    def to_end(self):
        self._on_to(float("inf"))
