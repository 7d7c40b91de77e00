"""Times as people write them, and the clock texts drawn on pictures (2.7 and 3)."""

from __future__ import absolute_import, division

import calendar

import pytest

from fbrec import when
from fbrec.errors import FbrecError, UsageError

# 2027-01-03T13:04:00Z
NOON_AFTER = calendar.timegm((2027, 1, 3, 13, 4, 0, 0, 0, 0))


@pytest.mark.parametrize("text, seconds", [
    ("90", 90.0), ("90.5", 90.5), (".5", 0.5), ("1e3", 1000.0), (" 7 ", 7.0),
    ("1:30", 90.0), ("0:00", 0.0), ("01:02:03.250", 3723.25), ("1:02:03", 3723.0),
    ("61:00", 3660.0),       # the first field is unbounded, as a stopwatch shows it
    ("100:00:00", 360000.0),
    ("1m30s", 90.0), ("2h", 7200.0), ("1h2m3.5s", 3723.5), ("90s", 90.0), ("1.5m", 90.0),
    ("2h30s", 7230.0), ("0s", 0.0),
])
def test_session_spellings_give_seconds(text, seconds):
    value = when.parse(text)
    assert not isinstance(value, when.Instant)
    assert value == pytest.approx(seconds, abs=1e-9)


@pytest.mark.parametrize("text, seconds", [
    ("2027-01-03T13:04:00Z", NOON_AFTER),
    ("2027-01-03T13:04:17.250Z", NOON_AFTER + 17.25),
    ("2027-01-03t13:04:17z", NOON_AFTER + 17),
    ("2027-01-03 13:04:17Z", NOON_AFTER + 17),
    ("2027-01-03T13:04Z", NOON_AFTER),
    ("2027-01-03T13:04:17+00:00", NOON_AFTER + 17),
    ("2027-01-03T14:04:17+01:00", NOON_AFTER + 17),
    ("2027-01-03T08:34:17.5-04:30", NOON_AFTER + 17.5),
    ("2028-02-29T00:00:00Z", calendar.timegm((2028, 2, 29, 0, 0, 0, 0, 0, 0))),
])
def test_utc_spellings_give_an_instant(text, seconds):
    value = when.parse(text)
    assert isinstance(value, when.Instant)
    assert value.seconds == pytest.approx(seconds, abs=1e-6)
    assert value.text == text.strip()


@pytest.mark.parametrize("text, says", [
    ("", "not a time: ''"),
    ("abc", "not a time: 'abc'"),
    ("1m30", "not a time: '1m30'"),
    ("30s1m", "not a time"),
    ("1:", "not a time"),
    ("1:2:3:4", "not a time"),
    ("1:60", "minutes and seconds are below 60"),
    ("1:61:00", "minutes and seconds are below 60"),
    ("-1", "not a time from 0 to 4294967295 seconds: '-1'"),
    ("-0:30", "not a time"),
    ("nan", "not a time from 0 to"),
    ("inf", "not a time from 0 to"),
    ("1e308", "not a time from 0 to"),
    ("4294967296", "not a time from 0 to"),
    ("2027-01-03T13:04:17", "it needs its zone"),
    ("2027-02-30T00:00:00Z", "not a UTC time"),
    ("2027-01-03T24:00:00Z", "not a UTC time"),
    ("2027-01-03T13:04:60Z", "not a UTC time"),
    ("2027-01-03T13:04:17+24:00", "not a UTC offset"),
    ("2027-1-3T13:04:17Z", "not a time"),
])
def test_refusals_name_the_text(text, says):
    with pytest.raises(ValueError) as refused:
        when.parse(text)
    assert says in str(refused.value)
    assert "\n" not in str(refused.value)


START = NOON_AFTER + 0.25  # 2027-01-03T13:04:00.250Z
DURATION = 9.5


@pytest.mark.parametrize("text, seconds", [
    ("2027-01-03T13:04:00.250Z", 0.0),
    ("2027-01-03T13:04:05Z", 4.75),
    ("2027-01-03T14:04:05+01:00", 4.75),
    ("2027-01-03T13:04:09.750Z", 9.5),
    ("4.75", 4.75),
    ("99", 99.0),  # a session time's end is checked where it is used, as before
])
def test_resolve_maps_utc_through_the_start(text, seconds):
    assert when.resolve(when.parse(text), START, DURATION, "rec", "--at") == \
        pytest.approx(seconds, abs=1e-6)


@pytest.mark.parametrize("text, error, says", [
    ("2027-01-03T13:04:00Z", FbrecError, "rec: --at 2027-01-03T13:04:00Z is before the "
                                         "recording, which runs from 2027-01-03T13:04:00.250Z "
                                         "to 2027-01-03T13:04:09.750Z"),
    ("2027-01-03T13:04:10Z", FbrecError, "is past the end of the recording, which runs from "
                                         "2027-01-03T13:04:00.250Z to 2027-01-03T13:04:09.750Z"),
    ("2027-01-03T13:05Z", UsageError, "is past the end of the recording"),
])
def test_resolve_refuses_utc_outside_the_recording(text, error, says):
    with pytest.raises(error) as refused:
        when.resolve(when.parse(text), START, DURATION, "rec", "--at", error)
    assert says in str(refused.value)


def test_resolve_of_a_growing_recording_checks_its_start_only():
    later = when.parse("2027-01-03T14:00:00Z")
    assert when.resolve(later, START, None, "rec", "--to") == pytest.approx(3359.75)
    with pytest.raises(FbrecError):
        when.resolve(when.parse("2027-01-03T13:00:00Z"), START, None, "rec", "--to")


def test_resolve_without_a_known_start_refuses_utc_in_one_line():
    with pytest.raises(FbrecError) as refused:
        when.resolve(when.parse("2027-01-03T13:04:05Z"), None, DURATION, "rec", "--from")
    assert str(refused.value) == ("rec: --from 2027-01-03T13:04:05Z: the recording's start is "
                                  "not known, so a UTC time is no time in it; give seconds")
    assert when.resolve(when.parse("1:00"), None, DURATION, "rec", "--from") == 60.0


@pytest.mark.parametrize("seconds, exact, text", [
    (0.0, False, "0:00:00"),
    (3723.9, False, "1:02:03"),            # a ticking clock shows the second it is in
    (59.9999995, False, "0:01:00"),        # a microsecond short is the times file's grain
    (3723.4996, True, "1:02:03.500"),
    (59.9996, True, "0:01:00.000"),
    (360000.0, False, "100:00:00"),
])
def test_session_clock_texts(seconds, exact, text):
    assert when.session_clock(seconds, exact) == text


@pytest.mark.parametrize("seconds, exact, text", [
    (NOON_AFTER + 17.75, False, "2027-01-03 13:04:17 UTC"),
    (NOON_AFTER + 17.75, True, "2027-01-03 13:04:17.750 UTC"),
    (NOON_AFTER + 59.9999995, False, "2027-01-03 13:05:00 UTC"),
    (-1e20, False, None),
])
def test_utc_clock_texts(seconds, exact, text):
    assert when.utc_clock(seconds, exact) == text


@pytest.mark.parametrize("seconds, offset, tick", [
    (0.0, 0.0, 1.0), (0.5, 0.0, 1.0), (0.9999995, 0.0, 2.0), (4.0, 0.0, 5.0),
    (0.0, 0.25, 0.75), (0.75, 0.25, 1.75), (0.0, NOON_AFTER + 0.25, 0.75),
])
def test_next_tick_is_where_the_clock_text_changes(seconds, offset, tick):
    assert when.next_tick(seconds, offset) == pytest.approx(tick, abs=1e-6)
