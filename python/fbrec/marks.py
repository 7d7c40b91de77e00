"""Markers put on a recording: a time on its clock and a short text each.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division


class Marks(object):
    """The markers of one recording as read: markers [(seconds, text)] in time order, problem
    (None, or why some or all could not be read)."""

    def __init__(self, markers=(), problem=None):
        self.markers, self.problem = list(markers), problem


def read_markers(reader):
    """The markers of the recording `reader` reads, on its clock."""
    return Marks()
