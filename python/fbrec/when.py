"""Times as people write them, and the clock texts drawn on pictures.

    parse("90.5"), parse("1:30"), parse("01:02:03.250"), parse("1m30s")  # session seconds
    parse("2027-01-03T13:04:17.5Z")                     # Instant: a UTC time, seconds since 1970
    resolve(parse(text), start_utc, duration, directory, "--at")  # session seconds, or FbrecError

parse needs only the text, so that an option is checked as it is read; resolve needs the
recording, for a UTC time is a time in it only through its start.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import calendar
import datetime
import math
import re
import time

from fbrec.errors import FbrecError

# A recording's time is at most what its head file can state (2^32 - 1 whole seconds).
MAX_SECONDS = 2 ** 32 - 1
# Times within this of the start or the end are at it: the times file keeps microseconds.
SLACK_SECONDS = 1e-6

_NUMBER = r"\d+(?:\.\d*)?|\.\d+"
# [hh:]mm:ss[.fff]: the first field has no upper bound (61:00 is 61 minutes, as a stopwatch
# shows it), the fields after it are below 60.
_CLOCK = re.compile(r"^(?:(\d+):)?(\d+):(\d+(?:\.\d*)?)$")
# 1h2m3.5s, 2h, 90s: each unit once, in that order.
_UNITS = re.compile(r"^(?:(%s)h)?(?:(%s)m)?(?:(%s)s)?$" % (_NUMBER, _NUMBER, _NUMBER))
# A UTC time needs its zone: a bare date and time would be local somewhere. Seconds may be
# left out ("13:04Z"); any offset is one instant, so "+01:00" is taken as well as "Z".
_UTC = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?"
                  r"(Z|[+-]\d{2}:\d{2})$", re.IGNORECASE)


class Instant(object):
    """A UTC time: `seconds` since 1970, as the user wrote it (`text`). No number, so that it
    cannot be taken for session seconds without resolve."""

    def __init__(self, seconds, text):
        self.seconds, self.text = seconds, text

    def __repr__(self):
        return "Instant(%r, %r)" % (self.seconds, self.text)


def parse(text):
    """Session seconds (a float from 0 to MAX_SECONDS) or an Instant; ValueError, with a
    message naming the text, when it is neither."""
    spelt = text.strip()
    utc = _UTC.match(spelt)
    if utc:
        return _instant(spelt, utc)
    if _UTC.match(spelt + "Z"):
        raise ValueError("not a UTC time: %r (it needs its zone: Z or an offset such as "
                         "+01:00)" % text)
    value = _session_seconds(spelt)
    if value is None:
        raise ValueError("not a time: %r (seconds, [hh:]mm:ss[.fff], 1h2m3s or a UTC time "
                         "such as 2027-01-03T13:04:17Z)" % text)
    if math.isnan(value) or math.isinf(value) or not 0 <= value <= MAX_SECONDS:
        raise ValueError("not a time from 0 to %d seconds: %r" % (MAX_SECONDS, text))
    return value


def _session_seconds(spelt):
    """The seconds that spelt says, or None when it is no spelling of session seconds."""
    clock = _CLOCK.match(spelt)
    if clock:
        hours, minutes, seconds = clock.groups()
        if float(seconds) >= 60 or (hours is not None and int(minutes) >= 60):
            raise ValueError("not a time: %r (past the first field, minutes and seconds are "
                             "below 60)" % spelt)
        return int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    units = _UNITS.match(spelt)
    if spelt and units:
        hours, minutes, seconds = (float(part or 0) for part in units.groups())
        return hours * 3600 + minutes * 60 + seconds
    try:
        # float() also reads "nan", "inf" and "1e3": the caller refuses the first two.
        return float(spelt)
    except ValueError:
        return None


def _instant(spelt, match):
    year, month, day, hour, minute, second = (int(part or 0) for part in match.groups()[:6])
    fraction, zone = match.group(7), match.group(8).upper()
    try:
        datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        raise ValueError("not a UTC time: %r" % spelt)
    offset = 0
    if zone != "Z":
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError("not a UTC offset: %r" % spelt)
        offset = (hours * 3600 + minutes * 60) * (1 if zone[0] == "+" else -1)
    whole = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0)) - offset
    return Instant(whole + float(fraction or 0), spelt)


def resolve(value, start_utc, duration, directory, what, error=FbrecError):
    """Session seconds of a parsed time in a recording that started at start_utc (seconds
    since 1970, None when unknown) and lasts duration seconds (None: it grows, only its start
    is checked). A session time is returned as it is (its end is checked where it is used);
    an Instant outside the recording, or in one whose start is unknown, is `error`, the
    class the command refuses a time past the end with."""
    if not isinstance(value, Instant):
        return value
    if start_utc is None:
        raise error("%s: %s %s: the recording's start is not known, so a UTC time is no "
                         "time in it; give seconds" % (directory, what, value.text))
    seconds = value.seconds - start_utc
    last = MAX_SECONDS if duration is None else duration
    if seconds < -SLACK_SECONDS or seconds > last + SLACK_SECONDS:
        raise error("%s: %s %s is %s the recording, which runs from %s to %s"
                         % (directory, what, value.text,
                            "before" if seconds < 0 else "past the end of", utc_text(start_utc),
                            "now" if duration is None else utc_text(start_utc + duration)))
    return min(max(seconds, 0.0), last)


def utc_text(seconds):
    """seconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ", or None where the C library cannot
    show it (2.7 refuses years before 1900, every C library some far past)."""
    if seconds is None:
        return None
    try:
        whole = int(seconds // 1)
        millis = int(round((seconds - whole) * 1000))
        if millis == 1000:
            whole, millis = whole + 1, 0
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + ".%03dZ" % millis
    except (ValueError, OverflowError, OSError):
        return None


# The clock texts drawn on pictures. A ticking clock (export --clock) shows whole seconds,
# cut down as a clock on a wall does (a microsecond short of a second is that second: the
# times file's grain); a single picture shows milliseconds.

def session_clock(seconds, exact=False):
    """h:mm:ss on the session clock, h:mm:ss.mmm when exact."""
    if exact:
        millis = int(round(seconds * 1000))
        whole, millis = divmod(millis, 1000)
    else:
        whole, millis = int(math.floor(seconds + SLACK_SECONDS)), None
    minutes, second = divmod(whole, 60)
    hours, minute = divmod(minutes, 60)
    text = "%d:%02d:%02d" % (hours, minute, second)
    return text if millis is None else text + ".%03d" % millis


def utc_clock(seconds, exact=False):
    """"YYYY-MM-DD HH:MM:SS UTC", to the millisecond when exact (None where it cannot be
    shown)."""
    text = utc_text(seconds if exact else math.floor(seconds + SLACK_SECONDS))
    if text is None:
        return None
    text = text.replace("T", " ").rstrip("Z")
    return (text if exact else text[:-4]) + " UTC"


def next_tick(seconds, offset=0.0):
    """The first time after `seconds` at which a whole-second clock reading offset + t
    changes its text."""
    return math.floor(offset + seconds + SLACK_SECONDS) + 1 - offset
